/*
 * Holds one person's enrolled face views and turns them into the faces file's JSON text and back.
 * Reading goes through a JSON type that parses numbers straight into floats, while writing builds
 * the text by hand so every float comes out in its shortest exact form. Each mutator works on
 * loaded faces that are then encoded and saved. Enrolment changes (primary, adding or removing a
 * look) reset the learned and confirmed lists, and every list is trimmed from the front so the
 * newest entries survive.
 */
#include "app/store/Faces.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

namespace {

// Floats are parsed straight into 32-bit floats, so every decimal in the
// file becomes the float nearest to it, with no rounding through a double.
using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// Erases from the front, so the newest `count` entries stay. For example, 31 learned views with
// count 30 lose only the first one, and a count of 0 empties the list.
template <typename T>
void keepLast(std::vector<T>& list, std::size_t count) {
    if (list.size() > count) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(count));
}

void append(std::vector<Embedding>& to, const std::vector<Embedding>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

bool allFinite(const std::vector<Embedding>& views) {
    for (const Embedding& view : views)
        for (float value : view)
            if (!std::isfinite(value)) return false;
    return true;
}

void writeFloat(std::string& out, float value) {
    // A reader takes "-0" for the integer zero and loses the sign; "-0.0"
    // keeps the stored bits exact.
    if (value == 0 && std::signbit(value)) {
        out += "-0.0";
        return;
    }
    char digits[32];
    // to_chars with no format or precision gives the shortest text that parses back to the same
    // float.
    const std::to_chars_result result = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, result.ptr);
}

void writeViews(std::string& out, const std::vector<Embedding>& views) {
    out += '[';
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        for (std::size_t k = 0; k < views[i].size(); ++k) {
            if (k > 0) out += ',';
            writeFloat(out, views[i][k]);
        }
        out += ']';
    }
    out += ']';
}

void writeText(std::string& out, const std::string& text) {
    // A name that is not valid UTF-8 is written with replacement characters
    // rather than failing the whole save.
    out += FloatJson(text).dump(-1, ' ', false, FloatJson::error_handler_t::replace);
}

// One bad entry refuses the whole list. Empty lists and views of any length are accepted, and
// integer numbers such as 1 pass is_number and become 1.0f.
std::optional<std::vector<Embedding>> readViews(const FloatJson& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<Embedding> views;
    views.reserve(json.size());
    for (const FloatJson& view : json) {
        if (!view.is_array()) return std::nullopt;
        Embedding embedding;
        embedding.reserve(view.size());
        for (const FloatJson& number : view) {
            if (!number.is_number()) return std::nullopt;
            embedding.push_back(number.get<float>());
        }
        views.push_back(std::move(embedding));
    }
    return views;
}

// All three keys are required and the id must parse as a Uuid. Any other keys in the object are
// ignored.
std::optional<Look> readLook(const FloatJson& json) {
    if (!json.is_object()) return std::nullopt;
    const auto id = json.find("id");
    const auto name = json.find("name");
    const auto embeddings = json.find("embeddings");
    if (id == json.end() || name == json.end() || embeddings == json.end()) return std::nullopt;
    if (!id->is_string() || !name->is_string()) return std::nullopt;
    std::optional<Uuid> uuid = Uuid::parse(id->get_ref<const std::string&>());
    std::optional<std::vector<Embedding>> views = readViews(*embeddings);
    if (!uuid || !views) return std::nullopt;
    return Look{*uuid, name->get<std::string>(), std::move(*views)};
}

// An optional key: missing and null both mean absent; any other value must
// decode or the whole file is refused.
template <typename T, typename Read>
bool readOptional(const FloatJson& object, const char* key, std::optional<T>& field, Read read) {
    const auto it = object.find(key);
    // Leaves `field` unset, so a null "learned" decodes the same as a missing one.
    if (it == object.end() || it->is_null()) return true;
    field = read(*it);
    return field.has_value();
}

std::optional<std::vector<Look>> readLooks(const FloatJson& json) {
    if (!json.is_array()) return std::nullopt;
    std::vector<Look> looks;
    for (const FloatJson& item : json) {
        std::optional<Look> look = readLook(item);
        if (!look) return std::nullopt;
        looks.push_back(std::move(*look));
    }
    return looks;
}

}  // namespace

std::vector<Embedding> Faces::base() const {
    // `alternate` is never part of the enrolled views here or in all().
    std::vector<Embedding> views = primary;
    if (looks)
        for (const Look& look : *looks) append(views, look.embeddings);
    return views;
}

std::vector<Embedding> Faces::all() const {
    std::vector<Embedding> views = base();
    // Confirmed views come before learned ones, so the result reads primary, looks, confirmed,
    // learned.
    if (confirmed) append(views, *confirmed);
    if (learned) append(views, *learned);
    return views;
}

void Faces::replacePrimary(std::vector<Embedding> views) {
    primary = std::move(views);
    // `alternate` and `looks` are kept as they are.
    learned.reset();
    confirmed.reset();
}

Uuid Faces::addLook(std::string name, std::vector<Embedding> views) {
    const Uuid id = Uuid::random();
    // Makes `looks` present even for faces decoded from the older layout, so the next encode
    // writes a "looks" key.
    if (!looks) looks.emplace();
    looks->push_back(Look{id, std::move(name), std::move(views)});
    // The new look is last, so it is never the one trimmed. Adding a fifth look drops the oldest
    // of the first four.
    keepLast(*looks, maxLooks);
    learned.reset();
    confirmed.reset();
    return id;
}

void Faces::removeLook(const Uuid& id) {
    // Learned and confirmed views are reset even when no look had this id. Absent `looks` stays
    // absent.
    if (looks) std::erase_if(*looks, [&](const Look& look) { return look.id == id; });
    learned.reset();
    confirmed.reset();
}

std::size_t Faces::addLearned(Embedding view) {
    if (!learned) learned.emplace();
    learned->push_back(std::move(view));
    keepLast(*learned, maxLearned);
    // Counted after trimming, so the result never exceeds maxLearned.
    return learned->size();
}

std::size_t Faces::addConfirmed(Embedding view) {
    if (!confirmed) confirmed.emplace();
    confirmed->push_back(std::move(view));
    keepLast(*confirmed, maxConfirmed);
    return confirmed->size();
}

std::optional<std::string> Faces::encode() const {
    // Every list is checked, alternate and each look included, so one NaN or infinity anywhere
    // refuses the whole encode.
    bool finite = allFinite(primary) && allFinite(alternate) && (!learned || allFinite(*learned)) &&
                  (!confirmed || allFinite(*confirmed));
    if (looks)
        for (const Look& look : *looks) finite = finite && allFinite(look.embeddings);
    if (!finite) return std::nullopt;
    std::string out;
    out += "{\"primary\":";
    writeViews(out, primary);
    out += ",\"alternate\":";
    writeViews(out, alternate);
    if (looks) {
        out += ",\"looks\":[";
        for (std::size_t i = 0; i < looks->size(); ++i) {
            const Look& look = (*looks)[i];
            if (i > 0) out += ',';
            out += "{\"id\":\"" + look.id.text() + "\",\"name\":";
            // Names go through the JSON library for escaping, while the id is placed between
            // quotes exactly as text() gives it.
            writeText(out, look.name);
            out += ",\"embeddings\":";
            writeViews(out, look.embeddings);
            out += '}';
        }
        out += ']';
    }
    if (learned) {
        out += ",\"learned\":";
        writeViews(out, *learned);
    }
    if (confirmed) {
        out += ",\"confirmed\":";
        writeViews(out, *confirmed);
    }
    out += '}';
    return out;
}

std::optional<Faces> Faces::decode(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    const FloatJson json = FloatJson::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto primary = json.find("primary");
    const auto alternate = json.find("alternate");
    if (primary == json.end() || alternate == json.end()) return std::nullopt;

    Faces faces;
    std::optional<std::vector<Embedding>> primaryViews = readViews(*primary);
    std::optional<std::vector<Embedding>> alternateViews = readViews(*alternate);
    // A primary or alternate that fails to decode refuses the file, even though alternate is
    // required only here.
    if (!primaryViews || !alternateViews) return std::nullopt;
    faces.primary = std::move(*primaryViews);
    faces.alternate = std::move(*alternateViews);
    // Stops at the first optional key that is present but undecodable, refusing the whole file.
    if (!readOptional(json, "looks", faces.looks, readLooks) ||
        !readOptional(json, "learned", faces.learned, readViews) ||
        !readOptional(json, "confirmed", faces.confirmed, readViews))
        return std::nullopt;
    return faces;
}
