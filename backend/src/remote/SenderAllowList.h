#pragma once
#include <Poco/Net/IPAddress.h>

#include <cstdint>
#include <string>
#include <vector>

// The one entry that lets every sender in; a prefix of 0 written any other way is refused.
inline constexpr const char* kEverySender = "0.0.0.0/0";

// The senders the UDP control port takes commands from besides this machine: IPv4 addresses
// ("10.1.2.3") and subnets ("10.1.2.0/24"). Immutable after construction; any thread.
class SenderAllowList {
public:
    // Entries that are no address or subnet are left out; `rejected` gets them.
    explicit SenderAllowList(const std::vector<std::string>& entries, std::vector<std::string>* rejected = nullptr);

    // Why an entry is no IPv4 address or subnet, in words; empty when it is one.
    static std::string entryProblem(const std::string& entry);

    // Whether a sender that is not on this machine is listed (IPv4-mapped IPv6 included).
    bool allows(const Poco::Net::IPAddress& sender) const;
    std::size_t size() const { return subnets.size(); }
    // Whether kEverySender is listed.
    bool allowsEverySender() const;

private:
    struct Subnet {
        std::uint32_t network;
        std::uint32_t mask;
    };
    static bool parse(const std::string& entry, Subnet& subnet, std::string* problem);

    std::vector<Subnet> subnets;
};
