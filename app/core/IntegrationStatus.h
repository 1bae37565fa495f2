#pragma once

// Whether an installed integration (sudo, unlock after restart) is there and
// trusts this build: on, off, or installed for another build.
enum class IntegrationStatus { off, on, outdated };
