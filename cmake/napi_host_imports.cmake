# Windows: how the addon reaches Node-API in whatever process loads it.
#
# Node.js exports the Node-API functions from its executable, and so do
# Electron-style hosts, under their own file names (electron.exe, app.exe).
# An import library names one file ("node.exe" in node-api-headers' .def),
# which the Windows loader would then look for and, under any other host,
# fail to find. The usual answer, a delay-load hook that hands the loading
# executable over for that name, needs delay-load support that the zig
# linker lacks. So the addon imports no Node-API function at all: for each
# name in node_api.def it has a one-instruction thunk that jumps through a
# slot, and the slots are filled when the module is loaded (a static
# initializer, during DLL_PROCESS_ATTACH, before Node.js looks up
# napi_register_module_v1) by GetProcAddress on the host executable, else on
# node.dll or libnode.dll where Node.js lives in a library. A function the
# host lacks (a host older than the headers) answers napi_generic_failure.
#
# velmora_napi_host_imports(<def file> <output .cpp>) writes the thunks.
function(velmora_napi_host_imports def_file output)
  file(STRINGS ${def_file} def_lines)
  set(names "")
  foreach(line IN LISTS def_lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^(napi_|node_api_)[A-Za-z0-9_]+$")
      list(APPEND names ${line})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no Node-API functions found in ${def_file}")
  endif()

  set(table "")
  set(thunks "")
  set(slot 0)
  foreach(name IN LISTS names)
    string(APPEND table "    \"${name}\",\n")
    math(EXPR offset "${slot} * 8")
    string(APPEND thunks
      "    \".globl ${name}\\n\\t.def ${name}\\n\\t.scl 2\\n\\t.type 32\\n\\t.endef\\n\"\n"
      "    \"${name}:\\n\\tjmpq *velmora_napi_slots+${offset}(%rip)\\n\"\n")
    math(EXPR slot "${slot} + 1")
  endforeach()

  set(content "// Written by cmake/napi_host_imports.cmake from ${def_file}: the
// Node-API functions of the host process, found when the module loads.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

constexpr int kCount = ${count};
const char* const kNames[kCount] = {
${table}};

// napi_generic_failure, for a function the host does not have.
extern \"C\" int velmora_napi_missing() { return 9; }

}  // namespace

extern \"C\" {
void* velmora_napi_slots[kCount];
}

asm(\".text\\n\"
${thunks});

namespace {

HMODULE nodeApiModule() {
  const wchar_t* const names[] = {nullptr, L\"node.dll\", L\"libnode.dll\"};
  for (const wchar_t* name : names) {
    HMODULE module = ::GetModuleHandleW(name);
    if (module != nullptr && ::GetProcAddress(module, \"napi_create_function\") != nullptr) return module;
  }
  return nullptr;
}

bool resolveNodeApi() {
  const HMODULE module = nodeApiModule();
  for (int i = 0; i < kCount; ++i) {
    FARPROC function = module != nullptr ? ::GetProcAddress(module, kNames[i]) : nullptr;
    velmora_napi_slots[i] = function != nullptr ? reinterpret_cast<void*>(function)
                                                : reinterpret_cast<void*>(&velmora_napi_missing);
  }
  return module != nullptr;
}

[[maybe_unused]] const bool resolved = resolveNodeApi();

}  // namespace
")
  file(CONFIGURE OUTPUT ${output} CONTENT "${content}" @ONLY)
endfunction()
