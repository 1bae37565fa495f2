/*
 * Checks the face store's data model: parsing and printing of Uuid, how Faces gathers its lists
 * into base and all, how edits change the lists and cap their sizes, and how encode and decode
 * turn Faces into compact JSON and back. Faces is built positionally as primary, alternate, looks,
 * learned, confirmed. The last three are optional, and nullopt stands for the older layout in
 * which those keys are absent. everything() fills every list so each change test can compare what
 * survived against a fresh copy.
 */
#include "app/store/Faces.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A fixed identity shared by the look cases and by the JSON expectations, which spell out its
// upper-case text.
const Uuid glasses = *Uuid::parse("0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFF");

// A one-number embedding, enough to tell views apart by value when lists are compared.
Embedding view(float value) { return {value}; }

// Parsing ignores letter case, but text() writes upper case, so lower-case input comes back
// normalised.
TEST(UuidTest, ReadsAnyCaseAndWritesUpperCase) {
    const std::optional<Uuid> lower = Uuid::parse("0a1b2c3d-4e5f-4061-8899-aabbccddeeff");
    ASSERT_TRUE(lower);
    EXPECT_EQ(*lower, glasses);
    EXPECT_EQ(lower->text(), "0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFF");
}

TEST(UuidTest, RefusesAnythingButTheHyphenatedForm) {
    // Each string breaks the hyphenated 8-4-4-4-12 form in one way: empty, no hyphens, a digit
    // short, a digit too many, a wrong separator, a non-hex digit, and braces around it.
    for (const std::string text : {"", "0A1B2C3D4E5F40618899AABBCCDDEEFF", "0A1B2C3D-4E5F-4061-8899-AABBCCDDEEF",
                                   "0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFFA", "0A1B2C3D_4E5F-4061-8899-AABBCCDDEEFF",
                                   "0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFG", "{0A1B2C3D-4E5F-4061-8899-AABBCCDDEEF}"})
        EXPECT_FALSE(Uuid::parse(text)) << text;
}

// Index 14 is the version digit and index 19 the variant digit. A version 4 identifier with the
// standard variant has 4 at the first and one of 8, 9, A or B at the second. Parsing its text must
// give back the same value.
TEST(UuidTest, RandomIdentifiersAreVersion4AndDistinct) {
    const Uuid a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.text()[14], '4');
    EXPECT_NE(std::string("89AB").find(a.text()[19]), std::string::npos);
    EXPECT_EQ(Uuid::parse(a.text()), a);
}

TEST(FacesSetsTest, BaseAndAllTakeTheirListsInOrder) {
    struct Case {
        const char* name;
        Faces faces;
        std::vector<Embedding> base;
        std::vector<Embedding> all;
    };
    // base() is primary followed by each look's embeddings in look order, and alternate never
    // counts. all() is base followed by confirmed, then learned. So in the fourth case, with
    // learned 6 and confirmed 5, all() gives 1, 5, 6.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}},
        {"primary only, older layout",
         {{view(1)}, {view(9)}, std::nullopt, std::nullopt, std::nullopt},
         {view(1)},
         {view(1)}},
        {"looks follow primary; alternate never counts",
         {{view(1)},
          {view(9)},
          std::vector<Look>{{glasses, "a", {view(2), view(3)}}, {Uuid::random(), "b", {view(4)}}},
          std::nullopt,
          std::nullopt},
         {view(1), view(2), view(3), view(4)},
         {view(1), view(2), view(3), view(4)}},
        {"all adds confirmed before learned",
         {{view(1)}, {}, std::vector<Look>{}, std::vector<Embedding>{view(6)}, std::vector<Embedding>{view(5)}},
         {view(1)},
         {view(1), view(5), view(6)}},
        {"present but empty lists",
         {{}, {}, std::vector<Look>{}, std::vector<Embedding>{}, std::vector<Embedding>{}},
         {},
         {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.faces.base(), c.base) << c.name;
        EXPECT_EQ(c.faces.all(), c.all) << c.name;
    }
}

// Faces with something in every list, to see what each change keeps.
Faces everything() {
    // Primary 1, alternate 9, one look with 2, learned 3 and confirmed 4.
    return {{view(1)},
            {view(9)},
            std::vector<Look>{{glasses, "Glasses", {view(2)}}},
            std::vector<Embedding>{view(3)},
            std::vector<Embedding>{view(4)}};
}

// Each of these edits clears learned and confirmed back to absent, while leaving untouched the
// enrolled lists it does not edit.
TEST(FacesChangesTest, NewEnrolmentsDropLearnedAndConfirmedViews) {
    Faces replaced = everything();
    replaced.replacePrimary({view(7), view(8)});
    EXPECT_EQ(replaced.primary, (std::vector<Embedding>{view(7), view(8)}));
    EXPECT_EQ(replaced.alternate, everything().alternate);
    EXPECT_EQ(replaced.looks, everything().looks);

    Faces added = everything();
    // addLook makes a fresh identity, returns it and appends the new look last.
    const Uuid id = added.addLook("Hat", {view(5)});
    ASSERT_TRUE(added.looks);
    ASSERT_EQ(added.looks->size(), 2u);
    EXPECT_EQ(added.looks->back(), (Look{id, "Hat", {view(5)}}));
    EXPECT_EQ(added.primary, everything().primary);

    Faces removed = everything();
    removed.removeLook(glasses);
    // Removing the only look leaves an empty list rather than an absent one.
    EXPECT_EQ(removed.looks, std::vector<Look>{});

    for (const Faces& changed : {replaced, added, removed}) {
        EXPECT_FALSE(changed.learned);
        EXPECT_FALSE(changed.confirmed);
    }
}

// Starting from absent looks, five adds must leave maxLooks entries holding the newest ids in add
// order. Entry i is therefore the id from add i+1.
TEST(FacesChangesTest, AFifthLookDropsTheOldest) {
    Faces faces;  // older layout: no looks yet
    std::vector<Uuid> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(faces.addLook("Look " + std::to_string(i + 1), {view(float(i))}));
    ASSERT_TRUE(faces.looks);
    ASSERT_EQ(faces.looks->size(), Faces::maxLooks);
    for (std::size_t i = 0; i < Faces::maxLooks; ++i) EXPECT_EQ((*faces.looks)[i].id, ids[i + 1]);
}

// Removal matches by id, not by position, so both looks sharing glasses go and only b stays.
TEST(FacesChangesTest, RemovingALookRemovesEveryLookWithThatIdentity) {
    Faces faces;
    faces.looks = std::vector<Look>{{glasses, "a", {}}, {Uuid::random(), "b", {}}, {glasses, "c", {}}};
    faces.removeLook(glasses);
    ASSERT_EQ(faces.looks->size(), 1u);
    EXPECT_EQ(faces.looks->front().name, "b");
}

TEST(FacesChangesTest, LearnedAndConfirmedKeepTheNewestViews) {
    struct Case {
        const char* name;
        // A member-function pointer and a data-member pointer let one loop run the same check on
        // learned, capped at 30, and on confirmed, capped at 20.
        std::size_t (Faces::*add)(Embedding);
        std::optional<std::vector<Embedding>> Faces::*list;
        std::size_t limit;
    };
    for (const Case& c : {Case{"learned", &Faces::addLearned, &Faces::learned, 30},
                          Case{"confirmed", &Faces::addConfirmed, &Faces::confirmed, 20}}) {
        Faces faces;
        std::size_t kept = 0;
        // limit+1 adds of values 0 to limit push out 0. For learned, 31 adds of 0..30 keep 1..30,
        // and the returned count stays at 30.
        for (std::size_t i = 0; i <= c.limit; ++i) kept = (faces.*c.add)(view(float(i)));
        EXPECT_EQ(kept, c.limit) << c.name;
        const std::vector<Embedding>& list = *(faces.*c.list);
        ASSERT_EQ(list.size(), c.limit) << c.name;
        EXPECT_EQ(list.front(), view(1)) << c.name << ": the oldest view goes";
        EXPECT_EQ(list.back(), view(float(c.limit))) << c.name << ": the newest view is last";
    }
}

TEST(FacesEncodeTest, WritesCompactJsonInFieldOrderWithOptionalListsOnlyWhenPresent) {
    struct Case {
        const char* name;
        Faces faces;
        std::string text;
    };
    // Keys come in the order primary, alternate, looks, learned, confirmed. Absent optional lists
    // are left out, present empty ones are written as [], quotes in a name are escaped, and
    // non-ASCII bytes pass through unescaped.
    const std::vector<Case> cases = {
        {"older layout, nothing optional",
         {{view(0.5f)}, {}, std::nullopt, std::nullopt, std::nullopt},
         R"({"primary":[[0.5]],"alternate":[]})"},
        {"every list, empty ones as empty arrays",
         {{{0.5f, -1}},
          {},
          std::vector<Look>{{glasses, "Glasses \"round\"", {view(0.25f), {}}}},
          std::vector<Embedding>{},
          std::vector<Embedding>{view(2)}},
         R"({"primary":[[0.5,-1]],"alternate":[],"looks":[{"id":"0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFF",)"
         R"("name":"Glasses \"round\"","embeddings":[[0.25],[]]}],"learned":[],"confirmed":[[2]]})"},
        {"learned without confirmed",
         {{}, {}, std::vector<Look>{}, std::vector<Embedding>{view(1)}, std::nullopt},
         R"({"primary":[],"alternate":[],"looks":[],"learned":[[1]]})"},
        {"a name in another script stays as it is",
         {{}, {}, std::vector<Look>{{glasses, "Brille \xC3\xBC", {}}}, std::nullopt, std::nullopt},
         R"({"primary":[],"alternate":[],"looks":[{"id":"0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFF",)"
         "\"name\":\"Brille \xC3\xBC\",\"embeddings\":[]}]}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.faces.encode(), c.text) << c.name;
}

TEST(FacesEncodeTest, WritesEachFloatInItsShortestExactForm) {
    struct Case {
        float value;
        const char* text;
    };
    // Each float is written with the fewest digits that read back to the same float. So 0.1f gives
    // 0.1 rather than its longer binary expansion, whole values drop the fraction, and the
    // extremes use exponent notation.
    const std::vector<Case> cases = {
        {0.1f, "0.1"},
        {1.0f, "1"},
        {-0.0f, "-0.0"},  // "-0" would read back as the integer 0
        {0.0f, "0"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {0.33333334f, "0.33333334"},
        {-0.04f, "-0.04"},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> text =
            Faces{{view(c.value)}, {}, std::nullopt, std::nullopt, std::nullopt}.encode();
        EXPECT_EQ(text, std::string(R"({"primary":[[)") + c.text + R"(]],"alternate":[]})") << c.text;
    }
}

// A NaN or infinity in any of the five lists makes encode return nothing at all, rather than a
// partial text.
TEST(FacesEncodeTest, AValueThatIsNotFiniteFailsTheWholeEncoding) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    // Each entry plants the bad value in one list of an otherwise valid Faces.
    const std::vector<std::pair<const char*, void (*)(Faces&, float)>> places = {
        {"primary",
         [](Faces& f, float v) {
             // The finite 0.5 ahead of it shows that a bad value late in a view still fails the
             // encoding.
             f.primary.push_back({0.5f, v});
         }},
        {"alternate", [](Faces& f, float v) { f.alternate.push_back({v}); }},
        {"look",
         [](Faces& f, float v) {
             f.looks = std::vector<Look>{{glasses, "a", {{v}}}};
         }},
        {"learned", [](Faces& f, float v) { f.learned = std::vector<Embedding>{{v}}; }},
        {"confirmed", [](Faces& f, float v) { f.confirmed = std::vector<Embedding>{{v}}; }},
    };
    for (const auto& [place, put] : places)
        for (float value : bad) {
            Faces faces = everything();
            put(faces, value);
            EXPECT_FALSE(faces.encode()) << place << " " << value;
        }
}

TEST(FacesDecodeTest, RefusesMalformedFiles) {
    // The look id field is reused so that each look case differs only in its missing or broken
    // part.
    const char* const lookId = R"("id":"0A1B2C3D-4E5F-4061-8899-AABBCCDDEEFF")";
    // decode returns nothing for text that is not JSON or not an object, or that lacks primary or
    // alternate. The same holds when a list, view, number or look field has the wrong shape. A
    // number beyond float range also fails rather than becoming infinity.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not JSON", "faces"},
        {"truncated", R"({"primary":[[0.5,0.25]],"alternate":[[0.1)"},
        {"not an object", R"([[0.5]])"},
        {"missing primary", R"({"alternate":[]})"},
        {"missing alternate", R"({"primary":[[0.5]],"looks":[]})"},
        {"null primary", R"({"primary":null,"alternate":[]})"},
        {"primary of the wrong type", R"({"primary":"0.5","alternate":[]})"},
        {"a view that is not an array", R"({"primary":[0.5],"alternate":[]})"},
        {"a text among the numbers", R"({"primary":[[0.5,"0.25"]],"alternate":[]})"},
        {"a Boolean among the numbers", R"({"primary":[[true]],"alternate":[]})"},
        {"a number beyond 32-bit floats", R"({"primary":[[1e39]],"alternate":[]})"},
        {"looks of the wrong type", R"({"primary":[],"alternate":[],"looks":{}})"},
        {"a look without embeddings",
         std::string(R"({"primary":[],"alternate":[],"looks":[{)") + lookId + R"(,"name":"a"}]})"},
        {"a look without a name",
         std::string(R"({"primary":[],"alternate":[],"looks":[{)") + lookId + R"(,"embeddings":[]}]})"},
        {"a look without an id", R"({"primary":[],"alternate":[],"looks":[{"name":"a","embeddings":[]}]})"},
        {"a look with a malformed id", R"({"primary":[],"alternate":[],"looks":[{"id":"glasses","name":"a",)"
                                       R"("embeddings":[]}]})"},
        {"learned of the wrong type", R"({"primary":[],"alternate":[],"learned":[1]})"},
        {"confirmed of the wrong type", R"({"primary":[],"alternate":[],"confirmed":true})"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(Faces::decode(text)) << name;
}

TEST(FacesDecodeTest, AcceptsWhatOtherWritersMayProduce) {
    struct Case {
        const char* name;
        std::string text;
        Faces faces;
    };
    // Extra keys are skipped, both at the top and inside a look, and a null optional list reads as
    // absent, whereas a null primary was refused above. Numbers go to the nearest float: 16777217
    // is not representable and becomes 16777216.
    const std::vector<Case> cases = {
        {"unknown keys are ignored",
         R"({"version":2,"primary":[[0.5]],"alternate":[],"extra":{"a":[1]}})",
         {{view(0.5f)}, {}, std::nullopt, std::nullopt, std::nullopt}},
        {"null optional lists count as absent", R"({"primary":[],"alternate":[],"looks":null,"learned":null})", {}},
        {"integers and long decimals are numbers",
         R"({"primary":[[1,-2,0.10000000149011612]],"alternate":[[16777217]]})",
         {{{1, -2, 0.1f}}, {view(16777216.0f)}, std::nullopt, std::nullopt, std::nullopt}},
        {"lower-case identifiers",
         R"({"primary":[],"alternate":[],"looks":[{"id":"0a1b2c3d-4e5f-4061-8899-aabbccddeeff","name":"a",)"
         R"("embeddings":[[0.5]],"tint":"blue"}]})",
         {{}, {}, std::vector<Look>{{glasses, "a", {view(0.5f)}}}, std::nullopt, std::nullopt}},
        {"whitespace and indentation",
         "{\n  \"primary\" : [ [ 0.5 ] ],\n  \"alternate\" : [ ]\n}\n",
         {{view(0.5f)}, {}, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(Faces::decode(c.text), c.faces) << c.name;
}

}  // namespace
