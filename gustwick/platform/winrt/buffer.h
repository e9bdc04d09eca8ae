// Bytes in and out of Windows Runtime buffers (IBuffer), through the
// buffer's IBufferByteAccess.
#pragma once

#include <cstdint>
#include <vector>

#include "gustwick/platform/ble.h"
#include "gustwick/platform/winrt/abi.h"

namespace gustwick::platform::winrt {

// The buffer's Length bytes; empty when the buffer is null or gives no access.
std::vector<std::uint8_t> buffer_bytes(IBuffer* buffer);

// Copies `bytes` into `buffer`, whose Capacity must hold them, and sets its
// Length. Returns the failing call's HRESULT, or S_OK.
HRESULT fill_buffer(IBuffer* buffer, ByteView bytes);

}  // namespace gustwick::platform::winrt
