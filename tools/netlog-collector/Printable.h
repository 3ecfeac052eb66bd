// SPDX-License-Identifier: MIT
// Text from the network as the collector prints it: control bytes shown as
// escapes ("\n", "\t", "\r", "\x1b"), so that a record or a header cannot
// drive the terminal; every other byte as it is.
#pragma once

#include <string>

std::string Printable(const std::string& text);
