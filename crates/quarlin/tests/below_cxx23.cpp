// Compiled below C++23 by the test quarlin-header-below-cxx23, which expects the header's own
// error naming C++23 and none of the errors of the parts it would have needed.
#include <quarlin/quarlin.hpp>
