// The build's identity as the quality reports tell it: version, target triple and release
// channel, checked once when made. A plain value, only read after it is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::quality_reports {

enum class BuildChannel : std::uint8_t { local = 0, beta = 1, stable = 2 };

inline constexpr std::string_view UNKNOWN_BUILD_VALUE = "unknown";
inline constexpr std::size_t MAX_BUILD_VALUE_BYTES = 64;

// "local", "beta" or "stable": the crash-report environment and the "channel" tag.
std::string_view label(BuildChannel channel);

struct BuildInfo {
    std::string version;
    std::string target;
    BuildChannel channel = BuildChannel::local;

    // Never fails: a version that is not a semantic version, or a target that is not a
    // target triple, becomes "unknown".
    static BuildInfo create(std::string_view version, BuildChannel channel,
                            std::string_view target);
};

// This executable's identity: the project version, the stable channel and the target triple
// it was compiled for.
BuildInfo this_build();

// The processor architecture of this build ("x86_64", "aarch64", ...).
std::string_view build_arch();

// The crash-report DSN the build was configured with; nothing when the setting is empty.
std::optional<std::string> build_dsn();

}  // namespace studio_core::quality_reports
