// Fault points for the host's own tests, armed only through the test hooks (CUVARA_TEST_HOOKS=1). A part of
// the host passes a named point where a real failure could strike; the next pass after the point was armed
// throws: "bad_alloc" as std::bad_alloc, "other" as a value that is no std::exception, anything else as
// std::runtime_error(what). Unarmed points cost one lock and a look at an empty map.
#pragma once

#include <string>

namespace cuvara {

void armFault(const std::string & point, const std::string & what);
void passFaultPoint(const std::string & point);

}  // namespace cuvara
