// The stash file: the key database's password in a file that only its
// owner may read.  It is not encrypted; the file's permissions are its only
// protection, so a stash that its group or others can read is refused.
// Format: the line "KSTSTASH 1", then the password's bytes in hexadecimal.
#pragma once

#include <string>

namespace kst {

// KST_OK, KST_ERR_STASH_OPEN, KST_ERR_STASH_PERMISSIONS or KST_ERR_STASH_FORMAT.
int readStash(const std::string& file, std::string* password);
// Writes the stash with mode 0600 (also when the file existed); KST_OK or
// KST_ERR_KEYDB_WRITE.
int writeStash(const std::string& file, const std::string& password);

}  // namespace kst
