#pragma once

// Everything the library offers.

// The headers use std::expected and other C++23 parts: say so before any of them fails to compile.
// GCC 12 reports 202100 for -std=c++23.
#if __cplusplus <= 202002L
#error "quarlin needs C++23: compile with -std=c++23 (or -std=c++2b)"
#else

#include "quarlin/error.hpp"
#include "quarlin/failure.hpp"
#include "quarlin/image.hpp"
#include "quarlin/rel_relocations.hpp"
#include "quarlin/relocation.hpp"
#include "quarlin/version.hpp"

#endif
