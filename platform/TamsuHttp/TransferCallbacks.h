// SPDX-License-Identifier: MIT
// The functions libcurl calls during a transfer: the body it sends, what it
// receives, and the sockets it opens and closes. They run inside
// curl_multi_perform(), so no exception crosses them: what cannot be done
// is parked in the receiver and dealt with after.
#pragma once

#include "Tamsu_Http.h"
#include "TransferState.h"

#include <curl/curl.h>

#include <cstddef>
#include <string>

// The request body, handed to libcurl piece by piece. It cannot be rewound:
// libcurl re-sends a request whose kept-alive connection died under it, and
// a server may already have taken that request in. One attempt it is.
struct BodySource {
    const std::string* body = nullptr;
    std::size_t sent = 0;
};

size_t OnBodyWanted(char* buffer, size_t size, size_t count, void* userdata);
int RefuseRewind(void*, curl_off_t, int);

// Every socket the transfer library opens is close-on-exec (a host's exec'd
// programs must not hold its connections open) and recorded with its
// identity in the SocketBook that userdata points to.
curl_socket_t OnOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address);
// A socket that the host closed, and whose number it may have reused, is
// left alone.
int OnCloseSocket(void* userdata, curl_socket_t fd);

// What the receiving callbacks fill, within the bounds of the response.
struct Receiver {
    tag_http_response* response = nullptr;
    std::size_t headerBytes = 0;
    bool bodyCapped = false;
    bool outOfMemory = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* userdata);
size_t OnBody(char* data, size_t size, size_t count, void* userdata);
