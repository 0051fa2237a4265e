// Linked before emnapi's library (dist/library_napi.js), which is written for
// emscripten 3.1.9 and later; Debian 12 ships 3.1.6. The block below runs in
// emscripten's JavaScript compiler while the libraries are read, and gives it
// what the newer releases have. Nothing of it reaches the output.
{{{ (() => {
  // makeGetValue/makeSetValue learnt the unsigned type names u8 to u64 in
  // 3.1.9; 3.1.6 stops at "bad heap type: u32". They are the signed types
  // read without sign.
  const unsignedBits = (type) => /^u(8|16|32|64)$/.exec(type)?.[1];
  const getValue = makeGetValue;
  globalThis.makeGetValue = (ptr, pos, type, noNeedFirst, unsigned, ...rest) => {
    const bits = unsignedBits(type);
    return bits ? getValue(ptr, pos, `i${bits}`, noNeedFirst, true, ...rest) : getValue(ptr, pos, type, noNeedFirst, unsigned, ...rest);
  };
  const setValue = makeSetValue;
  globalThis.makeSetValue = (ptr, pos, value, type, ...rest) => {
    const bits = unsignedBits(type);
    return setValue(ptr, pos, value, bits ? `i${bits}` : type, ...rest);
  };
  // A pointer's type in wasm; i32 here, as nothing is built for wasm64.
  globalThis.POINTER_WASM_TYPE = POINTER_TYPE;
  // TextDecoder refuses views of shared memory (every threaded build's): copy.
  globalThis.getUnsharedTextDecoderView = (heap, start, end) => `${heap}.slice(${start}, ${end})`;
  // 3.1.6 reads a plain string value as the name of another symbol (an
  // alias); emnapi means a variable's initial value, which 3.1.6 spells
  // with a leading '='.
  globalThis.addToLibrary = (items) => {
    for (const [name, value] of Object.entries(items)) {
      if (value === 'undefined') items[name] = '=undefined';
    }
    // Node-API gives the byte length of any view from napi_get_buffer_info;
    // emnapi 1.11.3 gives a typed array's element count (a Uint16Array of 4
    // delays reads as 4 bytes). The pinned text is patched, or the build stops.
    if (items.napi_get_buffer_info) {
      const call = 'return _napi_get_typedarray_info(env, buffer, 0, length, data, 0, 0);';
      const source = items.napi_get_buffer_info.toString();
      if (!source.includes(call)) throw new Error('emnapi changed napi_get_buffer_info: see wasm/emscripten_compat.js');
      const bytes = `${makeGetValue('length', 0, '*')} * handle.value.BYTES_PER_ELEMENT`;
      const fixed = `var status = _napi_get_typedarray_info(env, buffer, 0, length, data, 0, 0);
        if (status === 0 && length) ${makeSetValue('length', 0, bytes, '*')};
        return status;`;
      items.napi_get_buffer_info = eval(`(${source.replace(call, fixed)})`);
    }
    // A frame outside the module's memory is copied in whole ArrayBuffer by
    // whole ArrayBuffer, again at each view of it: 60 frames that are views of
    // one buffer copied it 60 times per finish (400 ms of the JavaScript
    // thread for 800x600x60). JavaScript cannot change a buffer within one
    // turn, so it is copied once a turn.
    const memory = items.$emnapiExternalMemory;
    if (memory) {
      const source = memory.getArrayBufferPointer.toString();
      const again = 'if (shouldCopy && cachedInfo.ownership === 0 /* ReferenceOwnership.kRuntime */ && cachedInfo.runtimeAllocated === 1) {';
      const first = 'emnapiExternalMemory.table.set(arrayBuffer, info);';
      if (!source.includes(again) || !source.includes(first)) {
        throw new Error('emnapi changed getArrayBufferPointer: see wasm/emscripten_compat.js');
      }
      const once = (info) => `${info}.copiedThisTurn = true; queueMicrotask(function () { ${info}.copiedThisTurn = false; });`;
      memory.getArrayBufferPointer = eval(`(${source
        .replace(again, `${again.slice(0, -3)} && !cachedInfo.copiedThisTurn) { ${once('cachedInfo')}`)
        .replace(first, `${first} ${once('info')}`)})`);
    }
    // Messages from threads need the main thread's listener (below).
    items._emnapi_async_send_js__deps?.push('$emnapiAddSendListener', '$velmoraWorkerHost');
    return mergeInto(LibraryManager.library, items);
  };
  return '';
})() }}}

// The main thread's side of emnapi's messages from threads: built with 3.1.6,
// emnapi does without emscripten's proxying queue (it needs 3.1.9) and sends
// thread-safe function calls and async work completions as messages of its
// own, which $emnapiAddSendListener handles (linked above with the function
// that sends them). Emscripten's handler would log each as "unknown
// command", so it does not see them. Each thread's Worker is unreferenced in
// Node.js: the pool's threads live as long as the process and must not keep
// an idle one alive (a finish in flight holds the event loop through its
// thread-safe function).
mergeInto(LibraryManager.library, {
  $velmoraWorkerHost__deps: ['$PThread'],
  $velmoraWorkerHost__postset: `(function () {
    var load = PThread.loadWasmModuleToWorker;
    PThread.loadWasmModuleToWorker = function (worker) {
      var result = load.apply(this, arguments);
      var onmessage = worker.onmessage;
      worker.onmessage = function (e) { if (!(e.data && e.data.__emnapi__)) onmessage(e); };
      if (typeof worker.unref === 'function') worker.unref();
      return result;
    };
  })();`,
  $velmoraWorkerHost: {},
});
