// The two records a provisioning run applies, built from a bound domain_info
// document: names lower-cased, certificate files turned into paths.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct domain_info;

enum class NonExistentMode { bounce = 0, catchall = 1, reject = 2 };

struct DomainMailConfig {
    std::string name;
    std::vector<std::string> aliases;
    std::map<std::string, std::string> certificates; // certificate name -> file path
    NonExistentMode nonExistentMode = NonExistentMode::reject;
    std::string nonExistentArg;
    std::string vhostId;
    int outgoingLimit = 0;
    bool isMain = false;
    std::string transportType;
    std::string ipv4;
    std::string ipv6;
    bool enabled = true;
};

struct SubscriptionMailConfig {
    std::string name;
    int outgoingLimit = 0;
    std::vector<std::string> sysusers;
    bool allowSendmail = true;
};

inline constexpr const char* CERTIFICATES_DIR = "/opt/vnt/var/certificates/";

// Throws std::invalid_argument for anything but "bounce", "catchall", "reject".
NonExistentMode parseNonExistentMode(const std::string& type);

DomainMailConfig makeDomainMailConfig(const domain_info& info);
SubscriptionMailConfig makeSubscriptionMailConfig(const domain_info& info);
