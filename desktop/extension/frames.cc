// Web-process extension: sub-frames get a stand-in for the bridge that refuses every message, since
// the shell's handler cannot tell which frame a message came from.
#include <webkit/webkit-web-process-extension.h>

namespace {

// The frame's `webkit` namespace cannot be replaced (the property is not configurable), so its
// handler list is shadowed, and the frame's own prototypes lose the way back to the real handler.
constexpr const char* kStandIn = R"JS((() => {
  const namespace = window.webkit;
  if (!namespace) return;
  const refuse = () => Promise.reject(new Error("不允许的来源"));
  const handlers = Object.freeze({ permissions: Object.freeze({ postMessage: refuse }) });
  const real = namespace.messageHandlers.permissions;
  const fixed = (value) => ({ value, writable: false, configurable: false });
  if (real) Object.defineProperty(Object.getPrototypeOf(real), "postMessage", fixed(refuse));
  Object.defineProperty(Object.getPrototypeOf(namespace), "messageHandlers", { get: () => handlers, configurable: false });
  Object.defineProperty(namespace, "messageHandlers", fixed(handlers));
})();)JS";

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  g_autoptr(JSCValue) result = jsc_context_evaluate(context, kStandIn, -1);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(WebKitWebProcessExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(windowObjectCleared), nullptr);
}
