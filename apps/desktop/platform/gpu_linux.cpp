/*
 * Two separate probes of the graphics stack. One looks for a render node's name under /dev/dri;
 * the other brings up EGL, binds a throwaway OpenGL ES 2 context with no surface, reads its
 * renderer string and tears everything down again.
 */
#include "platform/gpu.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dirent.h>

#include <cstring>
#include <string_view>

namespace vorn::platform {

bool has_render_node() {
  DIR* dri = ::opendir("/dev/dri");
  if (dri == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dri)) {
    if (std::string_view(entry->d_name).starts_with("renderD")) {
      found = true;
      break;
    }
  }
  ::closedir(dri);
  return found;
}

std::optional<std::string> gl_renderer() {
  // A surfaceless display needs no window system; without that platform the
  // default display is asked.
  EGLDisplay display = EGL_NO_DISPLAY;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client != nullptr && std::strstr(client, "EGL_MESA_platform_surfaceless") != nullptr) {
    display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) return std::nullopt;
  std::optional<std::string> renderer;
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE) {
    // No config is chosen because nothing is drawn: the context is bound without a surface, just
    // so that glGetString has a current context to answer for.
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, context_attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE) {
        // The text belongs to the GL implementation, so it is copied into `renderer` before the
        // context is released and the display terminated.
        if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = text;
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace vorn::platform
