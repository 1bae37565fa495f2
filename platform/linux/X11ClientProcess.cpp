/*
 * Asks the X server through X-Resource for the local process id of the client that owns a window,
 * giving nothing when the request fails or no usable id comes back.
 */
#include "platform/linux/X11ClientProcess.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>

std::optional<int> clientProcess(xcb_connection_t* connection, std::uint32_t window) {
    const xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* error = nullptr;
    xcb_res_query_client_ids_reply_t* reply =
        xcb_res_query_client_ids_reply(connection, xcb_res_query_client_ids(connection, 1, &wanted), &error);
    std::free(error);
    if (!reply) return std::nullopt;
    std::optional<std::uint32_t> pid;
    for (xcb_res_client_id_value_iterator_t ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem;
         xcb_res_client_id_value_next(&ids)) {
        const auto& [asked, length] = *ids.data;
        if ((asked.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && length >= 1)
            pid = *xcb_res_client_id_value_value(ids.data);
    }
    std::free(reply);
    // The last entry carrying a pid wins; 0 and values beyond int's range are refused.
    if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
    return static_cast<int>(*pid);
}
