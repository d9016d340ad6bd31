#pragma once

// Everything the library offers.

#include "quarlin/error.hpp"
#include "quarlin/image.hpp"
#include "quarlin/relocation.hpp"
#include "quarlin/version.hpp"
