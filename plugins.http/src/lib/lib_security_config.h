// Security configuration of an HTTPS transport: the key store that names the
// client identity and the TLS kit environment opened from it.  One record per
// HTTPS transport, or one shared by several when TLS consolidation is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct HTSecurityConfig {
    void* envHandle = nullptr;  // kit environment, null until opened
    std::optional<std::string> keyring;
    std::optional<std::string> stashfile;
    std::optional<std::string> password;  // never written to the log
    std::optional<std::string> certLabel;
    int32_t common = 0;  // shared through the configuration's list of TLS environments
};

HTSecurityConfig* htsecurityConfigCreate();
// Setters replace the text with a copy and give 1, or 0 when it could not be
// stored.  The key database and stash file setters also report a directory
// part that does not exist (the value is stored anyway).
int htsecurityConfigSetKeyring(HTSecurityConfig* config, const char* keyring);
int htsecurityConfigSetStashfile(HTSecurityConfig* config, const char* stashfile);
int htsecurityConfigSetPassword(HTSecurityConfig* config, const char* password);
int htsecurityConfigSetCertLabel(HTSecurityConfig* config, const char* certLabel);
const char* htsecurityConfigGetKeyring(const HTSecurityConfig* config);
const char* htsecurityConfigGetStashfile(const HTSecurityConfig* config);
const char* htsecurityConfigGetPassword(const HTSecurityConfig* config);
const char* htsecurityConfigGetCertLabel(const HTSecurityConfig* config);
void* htsecurityConfigGetEnvHandle(const HTSecurityConfig* config);
int htsecurityConfigSetEnvHandle(HTSecurityConfig* config, void* envHandle);
int htsecurityConfigSetCommon(HTSecurityConfig* config);
// 1 when shared, 0 when owned by one transport, -1 for a null record.
int htsecurityConfigGetCommon(const HTSecurityConfig* config);
// Closes the kit environment when there is one; accepts null; 1.
int htsecurityConfigDestroy(HTSecurityConfig* config);
// htsecurityConfigDestroy with the signature of a list destroy function.
void htsecurityConfigDestroyData(void* config);
// 0 when both name the same key database and certificate label, else 1.
int SSLenv_compare(const HTSecurityConfig* a, const HTSecurityConfig* b);
// 1 when the directory part of path exists (or cannot be checked), else 0.
int lib_checkDirExists(const char* path);
