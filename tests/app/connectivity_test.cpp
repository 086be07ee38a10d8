/*
 * Checks that repeated calls give one shared client, and that plain HTTP, other schemes and text
 * without a scheme are refused with a fixed error.
 */
#include "desktop-app/connectivity.hpp"

#include <gtest/gtest.h>

namespace connectivity = kiv_studio::connectivity;

TEST(Connectivity, OneSharedClientThatRefusesAnythingButHttps) {
    const connectivity::Client* client = connectivity::client();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(connectivity::client(), client);
    // Refused before anything is sent: nothing listens on these loopback ports.
    for (const char* url : {"http://127.0.0.1:9/", "ftp://127.0.0.1:9/", "file:///etc/hostname", "127.0.0.1"}) {
        auto answer = client->status(url);
        // Stops here on success, because error() is read next.
        ASSERT_FALSE(answer.ok()) << url;
        EXPECT_EQ(answer.error(), connectivity::HTTPS_ONLY) << url;
    }
}
