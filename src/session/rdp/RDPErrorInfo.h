// The error information an RDP server sends before it ends a session (the Set Error Info
// PDU), as a table of the codes with their names and descriptions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql::rdp {

struct ErrorInfoRow {
    uint32_t code;
    const char* name;         // as ERRINFO_IDLE_TIMEOUT
    const char* description;  // the standard's description
};

// The row of a code, or nullptr for a code the table does not hold.
const ErrorInfoRow* errorInfoRow(uint32_t code);
size_t errorInfoRowCount();

// Codes that end a session the normal way: none, a disconnect or log-off by an
// administrator's tool, and the user's own log-off. The session then closes without an
// alert.
inline bool errorInfoIsNormalEnd(uint32_t code) { return code <= 2 || code == 12; }

}  // namespace ql::rdp
