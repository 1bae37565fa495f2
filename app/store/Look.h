#pragma once

#include <string>
#include <vector>

#include "app/face/FaceSample.h"
#include "app/store/Uuid.h"

// One extra enrolled appearance of the owner (for example with glasses),
// named by the user.
struct Look {
    Uuid id;
    std::string name;
    std::vector<Embedding> embeddings;

    bool operator==(const Look&) const = default;
};
