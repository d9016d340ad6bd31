// Placeholder debug form; replaced by the escaping renderer.
#include <ostream>

#include "quarlin/error.hpp"

namespace quarlin {
std::ostream& operator<<(std::ostream& out, const ElfError& error) {
    static constexpr const char* names[] = {"Io", "Object", "Json", "Tool", "Link"};
    return out << names[int(error.kind())] << "(\"" << error.message() << "\")";
}
}  // namespace quarlin
