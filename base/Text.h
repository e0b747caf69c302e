// Checks of text that arrives from outside: from a server, a reply or a file a user may have
// changed.
#pragma once

#include <string_view>

namespace base {

// A C0 control, DEL, or a C1 control written in UTF-8 (U+0080 to U+009F). Such a character
// in an address or a record would cut or bend what is built from it (a NUL ends a path early
// and names another file).
bool HasControlCharacter(std::string_view text);

// ASCII case-blind comparisons, as HTTP header names and units need.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace base
