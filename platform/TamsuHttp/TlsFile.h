// SPDX-License-Identifier: MIT
// The bytes of the files a TLS context is made from, read by us rather than
// by OpenSSL: opened read-only, close-on-exec, without becoming the
// process's terminal and without waiting (a FIFO at the name must not hold
// the caller), regular files only, and bounded, so that a wrong name costs
// a message, never a hang, a descriptor left to an exec'd program or the
// process's memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tamsu_http {

// The largest TLS file read: a system's whole CA bundle is well below it.
constexpr std::size_t kMaxTlsFileBytes = 16u * 1024 * 1024;
// The most certificate files read from one CA directory.
constexpr std::size_t kMaxCaDirectoryFiles = 4096;

// Reads the file into bytes. "" when done, else why not, naming it with
// what ("the CA file /x/ca.pem cannot be read: Permission denied", "... is
// not a file", "... is larger than 16 MiB").
std::string ReadTlsFile(const char* what, const std::string& name, std::string& bytes);

// Reads the certificate files of a directory in the layout `openssl rehash`
// makes (the entries named by a subject's hash, "3513523f.0"), each into
// one element of files, in name order. "" when done, also when it holds
// none; else why not, naming the directory (or the entry at fault). With
// bSkipUnreadable an entry that cannot be read is left out instead.
std::string ReadCaDirectory(const std::string& name, std::vector<std::string>& files,
                            bool bSkipUnreadable);

// Whether an entry's name is one that `openssl rehash` gives a certificate:
// eight hexadecimal digits, a dot and a number.
bool IsHashedCertificateName(const std::string& entry);

}  // namespace tamsu_http
