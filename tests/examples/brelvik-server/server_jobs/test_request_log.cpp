// The request id header and the one-line JSON renderings of debug logs.
#include <gtest/gtest.h>

#include "runtime.h"

using json = nlohmann::json;

// The lookup has to ignore letter case, as HTTP header names do, so each spelling finds the same
// header.
TEST(RequestId, ReadsTheHeaderWhateverItsCase) {
    struct Case {
        const char* name;
        const char* value;
    };
    // An empty value still counts as a header that was sent: the third case returns "" and does
    // not throw.
    const Case cases[] = {
        {"Brelvik-Request-ID", "abc-1"},
        {"brelvik-request-id", "abc-2"},
        {"BRELVIK-REQUEST-ID", ""},
    };
    for (const Case& c : cases) {
        httplib::Request req;
        req.headers.emplace(c.name, c.value);
        EXPECT_EQ(req_id(req), c.value) << c.name;
    }

    httplib::Request without;
    // This name is just the beginning of the right one, so a lookup by prefix would wrongly accept
    // it.
    without.headers.emplace("Brelvik-Request", "x");
    try {
        req_id(without);
        ADD_FAILURE() << "no error for a request without the header";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Incompleted request.: the \"Brelvik-Request-ID\" header is missing; send it empty "
                               "(curl -H 'Brelvik-Request-ID;') to have the server choose the job id");
    }
    // The same call is caught above as std::runtime_error for its text; here its exact type is
    // checked, so callers can tell this refusal from other runtime errors.
    EXPECT_THROW(req_id(without), MissingRequestId);
}

TEST(ShortDump, CutsLongScalarsToTheLimit) {
    struct Case {
        json value;
        int limit;
        std::string expected;
    };
    const std::string hundred(100, 'p');
    // The limit counts the quotes and the dots: at 30, 25 letters, 3 dots and 2 quotes remain. At
    // 11, "0123456789" is 12 characters with its quotes and is cut to 6 digits, while "012345678"
    // is exactly 11 and stays whole. A number has no quotes, so at 10 it keeps 7 digits.
    const Case cases[] = {
        // A string keeps its closing quote after the dots.
        {hundred, 30, "\"" + std::string(25, 'p') + "...\""},
        {hundred, 8, "\"" + hundred + "\""}, // no cut at a limit of 8 or less
        {json::parse("12345678901234567890"), 10, "1234567..."},
        {json::parse("123456789"), 10, "123456789"},
        {"0123456789", 11, "\"012345...\""},
        {"012345678", 11, "\"012345678\""}, // exactly the limit
        {nullptr, 30, "null"},
        {true, 30, "true"},
        {2.5, 30, "2.5"},
    };
    for (const Case& c : cases) {
        const std::string text = short_dump(c.value, c.limit);
        EXPECT_EQ(text, c.expected) << c.value.dump() << " limit " << c.limit;
        // Limits of 8 or less leave the text whole, so the length bound holds just above that.
        if (c.limit > 8) {
            EXPECT_LE(text.size(), static_cast<size_t>(c.limit));
        }
    }
}

TEST(ShortDump, ObjectsAndArraysOnOneLine) {
    const json request = {
        {"prompt", "a lighthouse on a cliff at dusk, oil painting, dramatic sky"},
        {"init_image", std::string(4000, 'A')},
        {"width", 1024},
        {"loras", json::array({"x", json::object(), json::array()})},
    };
    // The limit applies to each scalar, not to the whole line. Keys come out sorted because
    // nlohmann::json keeps objects in key order, so "init_image" precedes "prompt" although it was
    // written after it.
    EXPECT_EQ(short_dump(request, 30),
              "{ \"init_image\": \"AAAAAAAAAAAAAAAAAAAAAAAAA...\", "
              "\"loras\": [ \"x\", {}, []], "
              "\"prompt\": \"a lighthouse on a cliff a...\", "
              "\"width\": 1024}");
    EXPECT_EQ(short_dump(json::object(), 30), "{}");
    EXPECT_EQ(short_dump(json::array(), 30), "[]");
    // 9 is the numeric value of value_t::discarded; a value of that kind yields this text instead
    // of an exception.
    EXPECT_EQ(short_dump(json(json::value_t::discarded), 30), "### Unexpected json type 9 ###");
}

TEST(JsonDelta, ListsAdditionsThenRemovalsAndChanges) {
    struct Case {
        json before;
        json after;
        std::string expected;
    };
    // Keys with equal values are left out, and two equal objects give an empty string. A nested
    // object or an array that differs is shown whole on both sides, not descended into: "n" prints
    // both of its objects.
    const Case cases[] = {
        {{{"a", 1}, {"b", "x"}}, {{"a", 1}, {"b", "x"}}, ""},
        {{{"a", 1}}, {{"a", 2}, {"b", 3}}, "{ ADD \"b\": 3, \"a\": 1 => 2}"},
        {{{"a", 1}, {"c", true}}, {{"a", 1}}, "{ DEL \"c\"}"},
        {{{"n", {{"w", 1}}}}, {{"n", {{"w", 2}}}}, "{ \"n\": { \"w\": 1} => { \"w\": 2}}"},
        {json::array({1}), json::array({1, 2}), "[ 1] => [ 1, 2]"},
        {5, {{"a", 1}}, "5 => { \"a\": 1}"},
        {{{"s", std::string(50, 'q')}}, {{"s", "short"}}, "{ \"s\": \"" + std::string(25, 'q') + "...\" => \"short\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_delta_as_string(c.before, c.after, 30), c.expected) << c.before.dump() << " -> " << c.after.dump();
    }
    // Values are shown at 30 characters whatever limit is asked for.
    EXPECT_EQ(json_delta_as_string(json{{"s", std::string(50, 'q')}}, json::object(), 1000), "{ DEL \"s\"}");
    EXPECT_EQ(json_delta_as_string(std::string(50, 'q'), 1, 1000), "\"" + std::string(25, 'q') + "...\" => 1");
}
