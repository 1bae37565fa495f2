/* The plug-in interface between an authorisation engine and the plug-ins
 * it loads. An engine looks up AuthorizationPluginCreate, hands over its
 * callbacks and receives the plug-in's own table; each mechanism reports its
 * outcome through SetResult and may leave values in the engine's context
 * for the steps after it. Here the engine is pam_veyra_login.so, which runs
 * the mechanism inside the display manager's PAM stack; tests play the
 * engine themselves. */
#ifndef VEYRA_AUTHORIZATION_PLUGIN_H
#define VEYRA_AUTHORIZATION_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t AuthorizationStatus;
enum { errAuthorizationSuccess = 0, errAuthorizationInternal = -60008 };

typedef const void* AuthorizationEngineRef;
typedef void* AuthorizationPluginRef;
typedef void* AuthorizationMechanismRef;
typedef const char* AuthorizationMechanismId;
typedef const char* AuthorizationString;

/* What a mechanism reports; only these two are used by Veyra's. */
typedef uint32_t AuthorizationResult;
enum { kAuthorizationResultAllow = 0, kAuthorizationResultUserCanceled = 3 };

/* How a context value may be used after the mechanism: extractable values
 * reach later steps, sticky ones survive a failed attempt. */
typedef uint32_t AuthorizationContextFlags;
enum { kAuthorizationContextFlagExtractable = 1, kAuthorizationContextFlagSticky = 4 };

/* Strings are passed with their terminating zero byte counted in length. */
typedef struct AuthorizationValue {
    size_t length;
    void* data;
} AuthorizationValue;

typedef struct AuthorizationCallbacks {
    uint32_t version;
    AuthorizationStatus (*SetResult)(AuthorizationEngineRef engine, AuthorizationResult result);
    AuthorizationStatus (*DidDeactivate)(AuthorizationEngineRef engine);
    AuthorizationStatus (*SetContextValue)(AuthorizationEngineRef engine, AuthorizationString key,
                                           AuthorizationContextFlags flags, const AuthorizationValue* value);
} AuthorizationCallbacks;

typedef struct AuthorizationPluginInterface {
    uint32_t version;
    AuthorizationStatus (*PluginDestroy)(AuthorizationPluginRef plugin);
    AuthorizationStatus (*MechanismCreate)(AuthorizationPluginRef plugin, AuthorizationEngineRef engine,
                                           AuthorizationMechanismId mechanismId, AuthorizationMechanismRef* mechanism);
    AuthorizationStatus (*MechanismInvoke)(AuthorizationMechanismRef mechanism);
    AuthorizationStatus (*MechanismDeactivate)(AuthorizationMechanismRef mechanism);
    AuthorizationStatus (*MechanismDestroy)(AuthorizationMechanismRef mechanism);
} AuthorizationPluginInterface;

/* The one entry point a plug-in exports. */
AuthorizationStatus AuthorizationPluginCreate(const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* plugin,
                                              const AuthorizationPluginInterface** pluginInterface);

#ifdef __cplusplus
}
#endif

#endif
