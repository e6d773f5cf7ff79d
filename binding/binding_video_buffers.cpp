/* The application's video Buffers: the preview pair and the named
 * registry the renderer copies frames into. */
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"

/* The frame Buffers and their registry come with the video frame
 * hand-over, which is not here yet: these keep nothing. */
NAN_METHOD(binding_js_register_video_preview_buffer)
{
    binding_trace trace("register_video_preview_buffer");
}

NAN_METHOD(binding_js_register_video_buffer)
{
    binding_trace trace("register_video_buffer");
}

NAN_METHOD(binding_js_cleanup_video_buffer)
{
    binding_trace trace("cleanup_video_buffer");
}
