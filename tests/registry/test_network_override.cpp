// Replacement network configurations: a builder written as the families
// write theirs sees an entry while a test holds it and the real widths
// otherwise, and only test code registers entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "registry/network_override.h"
#include "support/network_override.h"

namespace {

struct FakeWidths {
    int64_t hidden = 3072;
    int     layers = 30;
};

struct FakeNetwork {
    FakeWidths  widths;
    std::string t5_description;
};

// The builder of a fixed-width network: the registered configuration of its
// runner description, else the real one.
FakeNetwork build_fake_network() {
    FakeNetwork net;
    net.widths = vx::network_override_config<FakeWidths>("fake_net").value_or(FakeWidths{});
    if (auto entry = vx::network_override("fake_net")) {
        net.t5_description = entry->t5_description;
    }
    return net;
}

} // namespace

TEST(NetworkOverride, BuilderSeesAnEntryOnlyWhileItIsSet) {
    EXPECT_EQ(build_fake_network().widths.hidden, 3072);
    {
        vx_test::ScopedNetworkOverride entry("fake_net", {FakeWidths{64, 2}, "{\"model\":{}}"});
        vx_test::ScopedNetworkOverride other("other_net", {FakeWidths{8, 1}, ""});
        const FakeNetwork              net = build_fake_network();
        EXPECT_EQ(net.widths.hidden, 64);
        EXPECT_EQ(net.widths.layers, 2);
        EXPECT_EQ(net.t5_description, "{\"model\":{}}");

        // A second registration replaces the first.
        vx::set_network_override("fake_net", {FakeWidths{32, 1}, ""});
        EXPECT_EQ(build_fake_network().widths.hidden, 32);
        EXPECT_EQ(build_fake_network().t5_description, "");
    }
    EXPECT_FALSE(vx::network_override("fake_net").has_value());
    EXPECT_FALSE(vx::network_override("other_net").has_value());
    EXPECT_EQ(build_fake_network().widths.hidden, 3072);

    // A configuration of another type is not this network's: the real widths,
    // while the tokenizer description still reaches the builder.
    vx::set_network_override("fake_net", {std::string("not widths"), "tok"});
    EXPECT_EQ(build_fake_network().widths.hidden, 3072);
    EXPECT_EQ(build_fake_network().t5_description, "tok");
    vx::clear_network_override("fake_net");
    EXPECT_FALSE(vx::network_override("fake_net").has_value());
}

TEST(NetworkOverride, OnlyTestCodeRegistersEntries) {
    // No library or public-interface file writes the table or includes the
    // test-side declaration; so no option, model argument or environment
    // variable can set an entry.
    const std::filesystem::path root = std::filesystem::path(VX_TEST_FIXTURES_DIR) / ".." / "..";
    int                         scanned = 0;
    for (const char* folder : {"src", "include"}) {
        for (const auto& file : std::filesystem::recursive_directory_iterator(root / folder)) {
            if (!file.is_regular_file()) {
                continue;
            }
            std::ifstream      in(file.path());
            std::ostringstream text;
            text << in.rdbuf();
            const std::string  body = text.str();
            const std::string  name = file.path().filename().string();
            ++scanned;
            EXPECT_EQ(body.find("#include \"support/network_override.h\""), std::string::npos) << file.path();
            if (name != "network_override.cpp") {
                EXPECT_EQ(body.find("set_network_override"), std::string::npos) << file.path();
            }
        }
    }
    EXPECT_GT(scanned, 100);
}
