#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/face/FaceSample.h"
#include "app/store/Look.h"
#include "app/store/Uuid.h"

// Everything the faces file holds. `looks` is absent only in files of the
// older layout; `learned` and `confirmed` are absent until the first view is
// added and again after every new enrolment.
struct Faces {
    static constexpr std::size_t maxLooks = 4;
    static constexpr std::size_t maxLearned = 30;
    static constexpr std::size_t maxConfirmed = 20;

    std::vector<Embedding> primary;
    std::vector<Embedding> alternate;
    std::optional<std::vector<Look>> looks;
    std::optional<std::vector<Embedding>> learned;
    std::optional<std::vector<Embedding>> confirmed;

    // The enrolled views: primary, then every look's views in order.
    std::vector<Embedding> base() const;
    // base, then confirmed, then learned: empty exactly when nothing is enrolled.
    std::vector<Embedding> all() const;

    // The changes clients make, always to freshly loaded faces that are then
    // saved. A new enrolment makes whatever was learned on top of the old one
    // meaningless, so the first three drop learned and confirmed views.
    void replacePrimary(std::vector<Embedding> views);
    // Keeps only the newest maxLooks looks. Returns the new look's identity.
    Uuid addLook(std::string name, std::vector<Embedding> views);
    void removeLook(const Uuid& id);
    // Newest last, keeping at most maxLearned / maxConfirmed. Return how many
    // are kept.
    std::size_t addLearned(Embedding view);
    std::size_t addConfirmed(Embedding view);

    // The file's text: one compact JSON object; keys in field order, the
    // optional lists only when present; each float in the shortest form that
    // reads back as the same float. Nothing when a value is not finite, which
    // JSON cannot carry.
    std::optional<std::string> encode() const;
    // Nothing unless `text` is such an object with "primary" and "alternate"
    // and every look complete; unknown keys are ignored.
    static std::optional<Faces> decode(std::string_view text);

    bool operator==(const Faces&) const = default;
};
