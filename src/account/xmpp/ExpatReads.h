// Expat 2.6 (and Debian's expat 2.5 from its later security updates) may hold back the
// end of a small read until more bytes come, to save reparsing a token that is cut. On a
// stream that would keep a whole stanza waiting for the peer's next one. Whether the
// function that turns this off exists is decided by the expat the program has loaded, not
// by the header it was built with: a build against an older header may run with a library
// that defers.
#pragma once

#include <expat.h>

namespace ql::buzz {

// Makes `parser` hand on everything a read completes at once. False when the loaded
// expat has no deferral to turn off (it then never defers).
bool parseEachReadAtOnce(XML_Parser parser);

// Whether the loaded expat can defer reparsing (and so lets it be turned off).
bool loadedExpatDefersReparsing();

}  // namespace ql::buzz
