// unitcheck-streams-fixture: checks that do to the standard streams what real code does and
// forgets to undo, each followed by one that fails after writing, whose output must still be
// held back and shown.

#include <array>
#include <iostream>
#include <sstream>

#include <unitcheck/unitcheck.hpp>

namespace {

void replaces_cout_buffer() {
    static std::ostringstream elsewhere;
    std::cout.rdbuf(elsewhere.rdbuf());
    std::cerr.rdbuf(elsewhere.rdbuf());
}

void redirects_into_a_local() {
    // The local buffer is gone once the check returns; a later write through it would be
    // undefined.
    std::ostringstream local;
    std::cout.rdbuf(local.rdbuf());
    std::cout << "into the local buffer\n";
}

void unsyncs_stdio() {
    std::ios::sync_with_stdio(false);
}

void breaks_the_stream() {
    std::cout.setstate(std::ios::badbit);
    std::clog.rdbuf(nullptr);
}

void fails_after_writing() {
    std::cout << "held back from cout\n";
    std::cerr << "held back from cerr\n";
    std::clog << "held back from clog\n";
    unitcheck::expect_eq(1, 2);
}

constexpr std::array checks{
    unitcheck::check("change::replaces_cout_buffer", &replaces_cout_buffer),
    unitcheck::check("change::redirects_into_a_local", &redirects_into_a_local),
    unitcheck::check("change::unsyncs_stdio", &unsyncs_stdio),
    unitcheck::check("change::breaks_the_stream", &breaks_the_stream),
    unitcheck::check("later::fails_after_writing", &fails_after_writing),
};

}  // namespace

int main(int argc, char** argv) {
    return unitcheck::run(checks, argc, argv);
}
