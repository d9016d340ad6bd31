// Checks with names that CMake and CTest must carry through unchanged, one that fails and one
// that is ignored, for unitcheck_discover_checks to register.
#include <array>

#include <unitcheck/unitcheck.hpp>

namespace {

void passes() {}

void fails() {
    unitcheck::expect_eq(1, 2);
}

constexpr std::array checks{
    unitcheck::check("plain", &passes),
    unitcheck::check("with space, \"double\" and 'single' quotes", &passes),
    unitcheck::check("semi;colon;", &passes),
    unitcheck::check("brackets ]] ]=] [[ ${NOT_A_VARIABLE} \\ end]", &passes),
    unitcheck::check("--looks-like-an-option", &passes),
    unitcheck::check("fails", &fails),
    unitcheck::ignored("later", &fails),
};

}  // namespace

int main(int argc, char** argv) {
    return unitcheck::run(checks, argc, argv);
}
