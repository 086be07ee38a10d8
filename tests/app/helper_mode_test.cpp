#include "desktop-app/helper_mode.hpp"

#include <gtest/gtest.h>

#include <vector>

using kiv_studio::helper_mode::Mode;
using kiv_studio::helper_mode::scan;

TEST(HelperModeScan, WholeArgumentsInOrderOfPrecedence) {
    struct Case {
        std::vector<const char*> argv;
        std::optional<Mode> mode;
    };
    std::vector<Case> cases = {
        {{"kiv-studio"}, std::nullopt},
        {{"kiv-studio", "--kiv-studio-tool-worker"}, Mode::tool_worker},
        {{"kiv-studio", "--kiv-studio-design-tools"}, Mode::design_tools},
        {{"kiv-studio", "--kiv-studio-codex-host"}, Mode::codex_host},
        {{"kiv-studio", "--kiv-studio-tool-worker", "--kiv-studio-codex-host"}, Mode::codex_host},
        {{"kiv-studio", "--kiv-studio-tool-worker", "--kiv-studio-design-tools"}, Mode::design_tools},
        {{"kiv-studio", "--kiv-studio-tool-worker=1"}, std::nullopt},
        {{"kiv-studio", "x--kiv-studio-tool-worker"}, std::nullopt},
        {{"kiv-studio", "--kiv-studio-tool-worke"}, std::nullopt},
        {{"--kiv-studio-design-tools"}, Mode::design_tools},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan(static_cast<int>(c.argv.size()), c.argv.data()), c.mode)
            << (c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
    }
}
