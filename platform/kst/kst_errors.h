#pragma once

namespace kst {

// The text of a return code; a text for unknown codes too, never null.
const char* errorText(int code);

}  // namespace kst
