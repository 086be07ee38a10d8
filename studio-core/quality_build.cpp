/*
 * Assembles the version, target and channel that identify this build. this_build joins the
 * compiled-in version with the processor name and passes them through BuildInfo::create, which
 * replaces each value that fails its pattern with "unknown".
 */
#include "studio-core/quality_build.hpp"

#include "studio-core/quality_patterns.hpp"

#ifndef VELMORA_VERSION
// This fallback does not match the VERSION pattern, so create reports it as the unknown value.
#define VELMORA_VERSION "unknown"
#endif
#ifndef VELMORA_QUALITY_DSN
#define VELMORA_QUALITY_DSN ""
#endif

namespace studio_core::quality_reports {

std::string_view label(BuildChannel channel) {
    switch (channel) {
        case BuildChannel::local: return "local";
        case BuildChannel::beta: return "beta";
        case BuildChannel::stable: return "stable";
    }
    return "local";
}

BuildInfo BuildInfo::create(std::string_view version, BuildChannel channel,
                            std::string_view target) {
    // "1.4.0-rc.1" passes, while "1.4" and "01.4.0" do not: three numbers without leading zeros
    // are required.
    static const Pattern VERSION(
        "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
        "(?:-[0-9A-Za-z.-]+)?(?:\\+[0-9A-Za-z.-]+)?$",
        "owned pattern", Subject::ascii);
    // Accepts two to five parts joined by hyphens; "x86_64-unknown-linux-gnu" has four.
    static const Pattern TARGET("^[a-z0-9_.]+(?:-[a-z0-9_.]+){1,4}$", "owned pattern", Subject::ascii);
    BuildInfo build;
    build.version = version.size() <= MAX_BUILD_VALUE_BYTES && matches(VERSION, version)
                        ? std::string(version)
                        : std::string(UNKNOWN_BUILD_VALUE);
    build.target = target.size() <= MAX_BUILD_VALUE_BYTES && matches(TARGET, target)
                       ? std::string(target)
                       : std::string(UNKNOWN_BUILD_VALUE);
    build.channel = channel;
    return build;
}

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64gc";
#else
    return "unknown";
#endif
}

BuildInfo this_build() {
    // Only the first part varies. Even an unknown processor gives a well-formed target,
    // "unknown-unknown-linux-gnu".
    std::string target = std::string(build_arch()) + "-unknown-linux-gnu";
    return BuildInfo::create(VELMORA_VERSION, BuildChannel::stable, target);
}

std::optional<std::string> build_dsn() {
    std::string_view dsn = VELMORA_QUALITY_DSN;
    if (dsn.empty()) return std::nullopt;
    return std::string(dsn);
}

}  // namespace studio_core::quality_reports
