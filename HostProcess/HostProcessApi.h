// SPDX-License-Identifier: MIT
// What the host-process unit exports to the three libraries that share it.
// Nothing of it is part of the logger's public interface.
#pragma once

#define TAMSU_HOST_PROCESS_API __attribute__((visibility("default")))
