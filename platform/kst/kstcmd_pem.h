// PEM files for kstcmd: certificates and an unencrypted private key.
#pragma once

#include <string>
#include <vector>

#include "kst_openssl.h"

namespace kstcmd {

// Every certificate of the file; empty when it cannot be read or holds none.
std::vector<kst::X509Ptr> readCertificates(const std::string& file);
kst::PKeyPtr readPrivateKey(const std::string& file);

}  // namespace kstcmd
