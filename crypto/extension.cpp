// Extension modules and the cipher plug-in loader, over dlopen/dlsym.
#include "crypto/extension.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "runtime/fileutil.h"
#include "runtime/i18n.h"
#include "runtime/logger.h"
#include "runtime/memory.h"
#include "runtime/strgutil.h"

#ifndef OVK_EXTENSIONDIR
#define OVK_EXTENSIONDIR "/usr/local/lib/orvik"
#endif

namespace ovk {

namespace {

// The path is stored in the same block as the node: name[1] already counts the terminator, so
// allocating sizeof(extension_node) plus the string length is enough, and one xfree releases both.
struct extension_node {
  extension_node* next;
  char name[1];
};

extension_node* extensions = nullptr;

// Records that the search has run, not that it succeeded. After a failed search, modules
// registered later are not tried until the reset hook clears this.
bool search_done = false;
void* plugin_library = nullptr;
cipher_get_info_fn plugin_get_info = nullptr;

// The loader's name for a module: a file name without any extension gets
// the shared-object one, as the platform loader does for libraries.
std::string library_path(const char* name) {
  // Only the last path component is checked for a dot, so "/opt/x.d/idea" still becomes
  // "/opt/x.d/idea.so".
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  std::string path = name;
  if (!std::strchr(base, '.')) path += ".so";
  return path;
}

const char* dl_error_text() {
  // dlerror clears its message when read and owns the text, so callers copy the result into a
  // std::string before making another loader call.
  const char* e = dlerror();
  return e ? e : "???";
}

// Loads one module; true when it exports one of the two names.
bool try_module(const char* name) {
  std::string path = library_path(name);
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::string error = dl_error_text();
    log_error(_("LoadLibrary failed: %s\n"), error.c_str());
    log_info(_("invalid module `%s': %s\n"), name, error.c_str());
    return false;
  }
  std::string errors[2];
  const char* const symbols[2] = {"idea_get_info", "_idea_get_info"};
  for (int i = 0; i < 2; i++) {
    // Drops any older message so that errors[i] describes this lookup alone.
    dlerror();
    void* fn = dlsym(library, symbols[i]);
    if (fn) {
      plugin_library = library;
      plugin_get_info = reinterpret_cast<cipher_get_info_fn>(fn);
      return true;
    }
    errors[i] = dl_error_text();
  }
  for (const auto& error : errors) log_error(_("GetProcAddress failed: %s\n"), error.c_str());
  log_info(_("invalid module `%s': %s\n"), name, errors[1].c_str());
  dlclose(library);
  return false;
}

}  // namespace

void register_extension_module(const char*, const char* name) {
  xptr<char> file(*name == '/'              ? xstrdup(name)
                  : std::strchr(name, '/') ? build_filename(name, nullptr)
                                           : build_filename(OVK_EXTENSIONDIR, name, nullptr));

  size_t length = std::strlen(file.get());
  xptr<extension_node> node(
      static_cast<extension_node*>(xmalloc_zeroed(sizeof(extension_node) + length)));
  std::memcpy(node->name, file.get(), length + 1);
  file.reset();

  // The cut comes before the duplicate check, so "idea(1)" and "idea(2)" both reduce to "idea" and
  // the second is reported as registered already.
  char* open = std::strchr(node->name, '(');
  if (open && node->name[length - 1] == ')') *open = '\0';

  for (extension_node* n = extensions; n; n = n->next) {
    if (!filename_cmp(n->name, node->name)) {
      log_info(_("extension `%s' already registered\n"), node->name);
      return;
    }
  }
  node->next = extensions;
  // The list takes ownership here; on the duplicate return above, the smart pointer frees the node
  // instead.
  extensions = node.release();
}

const char* extension_module_name(int seq) {
  extension_node* n = extensions;
  // A negative seq skips the loop and fails the test below, giving NULL just like one past the
  // end.
  for (; n && seq > 0; seq--) n = n->next;
  return n && seq == 0 ? n->name : nullptr;
}

const char* extension_idea_get_info(int algo, unsigned* keylen, unsigned* blocksize,
                                    unsigned* contextsize, cipher_setkey_fn* setkey,
                                    cipher_block_fn* encrypt, cipher_block_fn* decrypt) {
  if (!search_done) {
    search_done = true;
    for (int seq = 0; const char* name = extension_module_name(seq); seq++)
      if (try_module(name)) break;
  }
  if (!plugin_get_info) return nullptr;
  const char* name = plugin_get_info(algo, keylen, blocksize, contextsize, setkey, encrypt, decrypt);
  // The name is tested first, so the output values are read only after the plug-in has accepted
  // the id. This runs on each call, not just after loading.
  if (!name || *keylen != 128 || *blocksize != 8 || !*setkey || !*encrypt || !*decrypt)
    return nullptr;
  return name;
}

void extension_test_reset() {
  while (extensions) {
    extension_node* next = extensions->next;
    xfree(extensions);
    extensions = next;
  }
  // plugin_get_info points into this library, so it must be cleared along with the handle.
  if (plugin_library) dlclose(plugin_library);
  plugin_library = nullptr;
  plugin_get_info = nullptr;
  search_done = false;
}

}  // namespace ovk
