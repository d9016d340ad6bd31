#pragma once

// ElfError: the library's one error type, and Result<T>, what every fallible operation returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "quarlin/export.h"

namespace quarlin {

// What an object-file reader reports: a message.
struct ObjectError {
    std::string message;
    friend bool operator==(const ObjectError&, const ObjectError&) = default;
};

// What a JSON reader reports: a message and the 1-based line and column where reading stopped.
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

// One of five variants, each owning exactly one payload; never changed after it is made.
class ElfError {
  public:
    enum class Kind : std::uint8_t { Io, Object, Json, Tool, Link };

    static ElfError io(std::error_code code) {
        return ElfError(std::in_place_index<std::size_t(Kind::Io)>, code);
    }
    static ElfError object(ObjectError error) {
        return ElfError(std::in_place_index<std::size_t(Kind::Object)>, std::move(error));
    }
    static ElfError json(JsonError error) {
        return ElfError(std::in_place_index<std::size_t(Kind::Json)>, std::move(error));
    }
    static ElfError tool(std::string message) {
        return ElfError(std::in_place_index<std::size_t(Kind::Tool)>, std::move(message));
    }
    static ElfError link(std::string message) {
        return ElfError(std::in_place_index<std::size_t(Kind::Link)>, std::move(message));
    }

    Kind kind() const noexcept { return Kind(payload_.index()); }

    // The message of a Tool or Link error; empty for the other variants.
    std::string_view message() const noexcept {
        if (kind() == Kind::Tool) return std::get<std::size_t(Kind::Tool)>(payload_);
        if (kind() == Kind::Link) return std::get<std::size_t(Kind::Link)>(payload_);
        return {};
    }
    // The payload of an Io, Object or Json error; null for the other variants.
    const std::error_code* io_error() const noexcept {
        return std::get_if<std::size_t(Kind::Io)>(&payload_);
    }
    const ObjectError* object_error() const noexcept {
        return std::get_if<std::size_t(Kind::Object)>(&payload_);
    }
    const JsonError* json_error() const noexcept {
        return std::get_if<std::size_t(Kind::Json)>(&payload_);
    }

    // Same variant and equal payload.
    friend bool operator==(const ElfError&, const ElfError&) = default;

  private:
    using Payload = std::variant<std::error_code, ObjectError, JsonError, std::string, std::string>;

    template <std::size_t I, class T>
    ElfError(std::in_place_index_t<I> index, T&& payload)
        : payload_(index, std::forward<T>(payload)) {}

    Payload payload_;
};

// The debug form, e.g. Link("relocation outside section"). Stops at the first text the stream
// refuses and reports that through the stream's state (badbit); the error is not changed.
QUARLIN_API std::ostream& operator<<(std::ostream& out, const ElfError& error);

template <class T>
using Result = std::expected<T, ElfError>;

}  // namespace quarlin
