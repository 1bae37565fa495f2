#pragma once

// Whether Veyra may type for the user: the keyboard backend can inject
// events. Implemented by the platform.
namespace Accessibility {
bool isTrusted();
}
