// SPDX-License-Identifier: MIT
// The TLS side of a request: the trust anchors and client certificate it
// names, and what every connection gets whatever it names. Verification of
// the peer and its name is never turned off.
#pragma once

#include "OptionSetter.h"
#include "Tamsu_Http.h"

#include <curl/curl.h>

#include <string>

// Why the TLS files the request names cannot be used: a name with a NUL
// byte, a key without a certificate, or a file that cannot be opened,
// naming it and the system's reason ("the client key file /x/k.pem cannot
// be read: Permission denied"); "" when each can be opened. Nothing of a
// file's contents is read.
std::string TlsFilesProblem(const tag_http_Request& request);

// Sets the TLS options of the request: verification, the context callback,
// the trust anchors and the client certificate. A CA file or directory
// given replaces both built-in defaults, the system bundle
// (CURLOPT_CAINFO) and the system directory (CURLOPT_CAPATH), so that
// neither applies to this request.
void SetTlsOptions(OptionSetter& options, const tag_http_Request& request);

// The request's TLS files as one text: a connection made with others is
// not used for it.
std::string TlsFilesKey(const tag_http_Request& request);
