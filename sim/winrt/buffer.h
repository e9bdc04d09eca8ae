// Windows.Storage.Streams.Buffer: bytes with a capacity and a length.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/winrt/object.h"

namespace gustwick::sim::winrt {

// A buffer that answers IBufferByteAccess, as the runtime's buffers do, or
// (ByteAccess::none) one that does not, as a buffer some other component
// implements may not.
class ByteBuffer final : public Object<abi::IBuffer, abi::IBufferByteAccess> {
public:
    enum class ByteAccess { answered, none };

    explicit ByteBuffer(std::uint32_t capacity, ByteAccess access = ByteAccess::answered);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) override;
    HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) override;
    HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) override;
    HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) override;

    // The whole storage, beyond Length too.
    const std::vector<BYTE>& storage() const { return bytes_; }

private:
    std::vector<BYTE> bytes_;
    UINT32 length_ = 0;
    ByteAccess access_;
};

}  // namespace gustwick::sim::winrt
