/*
 * Follows image markers from prompt text to loaded tensors. Parsing splits a prompt into text and
 * image parts, resolving attaches one tensor per distinct source, and the template swaps images
 * for private characters so that the text can be rewritten before it is expanded back into parts.
 * The cases cover escapes, error positions, limits, and markers that were moved or repeated.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text/prompt_input.h"
#include "support/capture.h"

namespace {

// A part as "T:text" or "I:source".
std::vector<std::string> show(const std::vector<vx::PromptPart>& parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) {
        out.push_back((part.kind == 1 ? "I:" : "T:") + part.text);
    }
    return out;
}

// Kind 1 marks an image, and its text field then holds the source.
vx::PromptPart image_part(const std::string& source) {
    vx::PromptPart part;
    part.kind = 1;
    part.text = source;
    return part;
}

vx::PromptPart text_part(const std::string& text) {
    vx::PromptPart part;
    part.text = text;
    return part;
}

// These are U+F0000 to U+F0002 in UTF-8, the first characters the template tries as image markers,
// in that order.
const std::string kF0000 = "\xF3\xB0\x80\x80";
const std::string kF0001 = "\xF3\xB0\x80\x81";
const std::string kF0002 = "\xF3\xB0\x80\x82";

} // namespace

TEST(PromptInput, SplitsTextAndImageParts) {
    struct Case {
        std::string prompt;
        std::vector<std::string> parts;
    };
    // No empty text part is put between or around images, yet an empty prompt still gives one
    // empty text part.
    const Case cases[] = {
        {"cat <image:x> dog", {"T:cat ", "I:x", "T: dog"}},
        {"<image:x><image:x>", {"I:x", "I:x"}},
        {"<image:a b/c.png>!", {"I:a b/c.png", "T:!"}},
        {"", {"T:"}},
        {"no markers <image", {"T:no markers <image"}},
        {"<IMAGE:x>", {"T:<IMAGE:x>"}},
        // One backslash escapes the marker (and goes); two stay as text before a
        // real marker; three leave two and escape the marker.
        {"\\<image:x>", {"T:<image:x>"}},
        {"\\\\<image:x>", {"T:\\\\", "I:x"}},
        {"\\\\\\<image:x>", {"T:\\\\<image:x>"}},
        {"a\\<image:x> <image:y>", {"T:a<image:x> ", "I:y"}},
        // The source ends at the first '>'.
        {"<image:x>>", {"I:x", "T:>"}},
    };
    for (const auto& c : cases) {
        const auto parts = vx::parse_prompt_input(c.prompt);
        EXPECT_EQ(show(parts), c.parts) << c.prompt;
        for (const auto& part : parts) {
            EXPECT_EQ(part.weight, 1.0f);
            EXPECT_EQ(part.image, nullptr);
        }
    }
}

TEST(PromptInput, BrokenMarkersNameTheirByte) {
    // The byte is where the broken marker starts in the raw prompt, with backslashes counted. In
    // the third case "ok " is 3 bytes, the good marker 9 and " then " 6, which makes 18.
    const std::pair<std::string, size_t> cases[] = {
        {"<image:>", 0}, {"<image:x", 0}, {"ok <image:x> then <image:", 18}, {"\\\\<image:>", 2}};
    for (const auto& [prompt, byte] : cases) {
        try {
            vx::parse_prompt_input(prompt);
            // Reached only when the parser doesn't throw, which is itself the failure.
            ADD_FAILURE() << prompt;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid <image:...> prompt marker at byte " + std::to_string(byte));
        }
    }
}

TEST(PromptInput, PlainTextAndImageQuery) {
    const auto plain = vx::parse_prompt_input("");
    EXPECT_FALSE(vx::prompt_has_images(plain));
    EXPECT_EQ(vx::prompt_input_text(plain), "");

    const auto escaped = vx::parse_prompt_input("a \\<image:x> b");
    EXPECT_FALSE(vx::prompt_has_images(escaped));
    EXPECT_EQ(vx::prompt_input_text(escaped), "a <image:x> b");

    const auto mixed = vx::parse_prompt_input("a <image:x> b<image:y>c");
    EXPECT_TRUE(vx::prompt_has_images(mixed));
    // An image adds nothing to the plain text, so the spaces on both sides of the first marker end
    // up next to each other.
    EXPECT_EQ(vx::prompt_input_text(mixed), "a  bc");
}

TEST(PromptInput, ResolvesEachSourceOnce) {
    auto parts = vx::parse_prompt_input("<image:x><image:y> and <image:x>");
    std::map<std::string, int> calls;
    auto loader = [&](const std::string& source) {
        // Counting calls per source shows that the second x reuses the first result.
        ++calls[source];
        return vx::Tensor<float>::full({2, 2, 3, 1}, source == "x" ? 0.25f : 0.75f);
    };
    ASSERT_TRUE(vx::resolve_prompt_images(parts, loader));
    EXPECT_EQ(calls, (std::map<std::string, int>{{"x", 1}, {"y", 1}}));
    ASSERT_NE(parts[0].image, nullptr);
    EXPECT_EQ(parts[0].image, parts[3].image); // one shared tensor per source
    EXPECT_EQ(parts[1].image->values()[0], 0.75f);
    EXPECT_EQ(parts[2].image, nullptr); // the text part

    // A failing load stops there: earlier parts keep their images.
    auto partial = vx::parse_prompt_input("<image:x><image:bad><image:z>");
    auto picky   = [](const std::string& source) {
        // An empty tensor is how a loader reports failure.
        return source == "bad" ? vx::Tensor<float>() : vx::Tensor<float>::full({1}, 1.0f);
    };
    EXPECT_FALSE(vx::resolve_prompt_images(partial, picky));
    EXPECT_NE(partial[0].image, nullptr);
    EXPECT_EQ(partial[2].image, nullptr);

    // Without a loader any image part is refused, even though these parts already have their
    // images; a prompt of text alone needs no loader and succeeds.
    EXPECT_FALSE(vx::resolve_prompt_images(parts, vx::PromptImageLoader()));
    auto text_only = vx::parse_prompt_input("just text");
    EXPECT_TRUE(vx::resolve_prompt_images(text_only, vx::PromptImageLoader()));
}

TEST(PromptInput, AtMost32DistinctSources) {
    std::string prompt;
    for (int i = 0; i < 32; ++i) {
        // Each source appears twice, so 64 markers with 32 sources pass: the limit is on distinct
        // sources.
        prompt += "<image:s" + std::to_string(i) + "><image:s" + std::to_string(i) + ">";
    }
    int loads   = 0;
    auto loader = [&](const std::string&) {
        ++loads;
        return vx::Tensor<float>::full({1}, 1.0f);
    };
    auto accepted = vx::parse_prompt_input(prompt);
    EXPECT_TRUE(vx::resolve_prompt_images(accepted, loader));
    EXPECT_EQ(loads, 32);

    loads          = 0;
    // Source s32 is the 33rd. The zero loads checked below mean that the limit is applied before
    // the first image is loaded.
    auto refused   = vx::parse_prompt_input(prompt + "<image:s32>");
    vx_test::LogCapture log;
    EXPECT_FALSE(vx::resolve_prompt_images(refused, loader));
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(log.count("A prompt supports at most 32 unique image sources"), 1u);
}

TEST(PromptInputTemplate, MarksImagesWithUnusedPrivateCharacters) {
    const std::vector<vx::PromptPart> parts = {text_part("a " + kF0000 + " "), image_part("x"), text_part(" b"),
                                               image_part("y")};
    const vx::PromptInputTemplate tmpl(&parts);
    // The text already uses U+F0000, so the images get the next two characters. The map leads from
    // each marker to the index of its part, here 1 and 3, not to a running image number.
    EXPECT_EQ(tmpl.text, "a " + kF0000 + " " + kF0001 + " b" + kF0002);
    EXPECT_EQ(tmpl.markers, (std::map<std::string, size_t>{{kF0001, 1}, {kF0002, 3}}));

    // An image source holding a candidate character also rules it out.
    const std::vector<vx::PromptPart> by_source = {image_part("p" + kF0000), image_part("q")};
    EXPECT_EQ(vx::PromptInputTemplate(&by_source).text, kF0001 + kF0002);

    const vx::PromptInputTemplate none(nullptr);
    EXPECT_EQ(none.text, "");
    EXPECT_TRUE(none.markers.empty());
}

TEST(PromptInputTemplate, ExpandsMovedAndRepeatedMarkers) {
    std::vector<vx::PromptPart> parts = vx::parse_prompt_input("look <image:x> here <image:y>");
    // Only x gets a weight of its own, so the checks below can tell a kept weight from the 2.0
    // passed for the text.
    parts[1].weight = 0.5f;
    const vx::PromptInputTemplate tmpl(&parts);
    const std::string x = kF0000;
    const std::string y = kF0001;

    // A chat template wrapped the prompt, moved y before x and repeated x; a
    // stray lead byte and an unknown private character stay text.
    const std::string processed = "<s>" + y + " then " + x + x + "\xF3" + kF0002 + " end";
    const auto out              = tmpl.expand(processed, 2.0f);
    EXPECT_EQ(show(out), (std::vector<std::string>{"T:<s>", "I:y", "T: then ", "I:x", "I:x",
                                                   "T:\xF3" + kF0002 + " end"}));
    EXPECT_EQ(out[0].weight, 2.0f);
    EXPECT_EQ(out[2].weight, 2.0f);
    EXPECT_EQ(out[3].weight, 0.5f); // image parts keep their own weight
    EXPECT_EQ(out[1].weight, 1.0f);

    // A lone marker gets no empty text around it, and an empty string gives no parts at all,
    // unlike parse_prompt_input, which returns one empty text part.
    EXPECT_EQ(show(tmpl.expand(x, 1.0f)), std::vector<std::string>{"I:x"});
    EXPECT_TRUE(tmpl.expand("", 1.0f).empty());

    // With no parts there are no markers, so the text passes through as one part with the given
    // weight.
    const vx::PromptInputTemplate none(nullptr);
    EXPECT_EQ(show(none.expand("abc", 3.0f)), std::vector<std::string>{"T:abc"});
    EXPECT_EQ(none.expand("abc", 3.0f)[0].weight, 3.0f);
    EXPECT_TRUE(none.expand("", 3.0f).empty());
}

TEST(PromptInputTemplate, RunsOutOfMarkersPast65534Images) {
    // Every image part takes its own marker even when the source is the same. 65534 is also the
    // number of private characters from U+F0000 to U+FFFFD.
    std::vector<vx::PromptPart> parts(65534, image_part("x"));
    EXPECT_NO_THROW(vx::PromptInputTemplate tmpl(&parts));
    parts.push_back(image_part("x"));
    try {
        vx::PromptInputTemplate tmpl(&parts);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Too many prompt image markers");
    }
    // A prompt that itself uses one of the characters leaves one fewer.
    std::vector<vx::PromptPart> crowded(65533, image_part("x"));
    // 65533 images plus the one character used by the text take up all 65534, so the next image
    // has no marker left.
    crowded.push_back(text_part(kF0000));
    EXPECT_NO_THROW(vx::PromptInputTemplate tmpl(&crowded));
    crowded.push_back(image_part("x"));
    EXPECT_THROW(vx::PromptInputTemplate tmpl(&crowded), std::invalid_argument);
}
