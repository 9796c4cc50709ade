#pragma once
#include <memory>
#include <string>
#include <vector>

struct libvlc_instance_t;

// The libVLC instance that the stream receivers of the process share: libVLC's plugin bank,
// its threads and the modules a stream has loaded are paid for once, not once per channel.
// Receivers asking with the same extra options (tests: a trust folder) share one instance;
// it is made on first use and released when its last holder lets go. What differs between
// receivers (caching, demuxer, no video) is set on each receiver's media instead.
class VlcInstance {
public:
    // The instance for these extra options; null (with libVLC's reason in *error) when libVLC
    // cannot start. Safe from any thread.
    static std::shared_ptr<VlcInstance> shared(const std::vector<std::string>& extraOptions, std::string* error);

    ~VlcInstance();
    VlcInstance(const VlcInstance&) = delete;
    VlcInstance& operator=(const VlcInstance&) = delete;

    libvlc_instance_t* get() const { return instance; }

private:
    explicit VlcInstance(libvlc_instance_t* made)
        : instance(made)
    {
    }
    libvlc_instance_t* instance;
};
