// lumivex.cpp: the sentence embedder: instruction-prefixed token windows with byte offsets,
// embedded in batches with a sentence-transformer model.
#include "kit/kit.hpp"
#include "kit/unpack.hpp"

#include <string>
#include <utility>
#include <vector>

#include "lumivex_text.hpp"

namespace {

using kit::concat;
using lumivex::Text;
using lumivex::Window;

// The fallback when a UUID model is not in the database, the default model parameter, and the only
// catalogue key in set_instructions that carries non-empty prefixes.
constexpr const char *kDefaultModel = "BAAI/llm-embedder";

// The index of each use case is also its row in kLlmEmbedderInstructions, so both arrays must keep
// the same length and order.
const char *const kUsecases[] = {"qa", "icl", "chat", "lrlm", "tool", "convsearch"};

// Query and key instruction of each use case, in the order of kUsecases.
const char *const kLlmEmbedderInstructions[][2] = {
    {"Represent this query for retrieving relevant documents: ", "Represent this document for retrieval: "},
    {"Convert this example into vector to look for useful examples: ",
     "Convert this example into vector for retrieval: "},
    {"Embed this dialogue to find useful historical dialogues: ",
     "Embed this historical dialogue for retrieval: "},
    {"Embed this text chunk for finding useful historical chunks: ",
     "Embed this historical text chunk for retrieval: "},
    {"Transform this user request for fetching helpful tool descriptions: ",
     "Transform this tool description for retrieval: "},
    {"Encode this query and context for searching relevant passages: ",
     "Encode this passage for retrieval: "},
};

/// with torch.no_grad(): body()
template <class F>
void without_gradients(kit::Args &a, F &&body) {
    // kit::with_context enters and leaves the no_grad context manager around body, so the encode
    // calls inside record no gradient graph.
    kit::with_context(a.global("torch"_id).attr("no_grad")(), [&](py::handle) { body(); });
}

// ---- construction, device and model ----

/// The model service is the host's: looked up on every construction that needs it.
py::object model_service() { return kit::import_from("brindlex.services.models.services", "ModelService")(); }

// __init__ with a[0..3] = self, model, model_config, device. The device argument is only logged;
// self.device always comes from _detect_torch_device.
py::object init(kit::Args &a) {
    py::handle self = a[0], model_arg = a[1], config_arg = a[2], device_arg = a[3];
    py::object logging = a.global("logging"_id), os = a.global("os"_id);
    // _set_model_config sets this again, and get_model may replace it with the loaded model's own
    // limit.
    self.attr("max_sequence") = py::int_(510);
    // getenv returns the string when the variable is set, so any non-empty value, even "0", is
    // truthy on the next lines and selects DEBUG.
    self.attr("debug_mode") = os.attr("getenv")("BRINDLEX_DEBUG_MODE", false);
    py::object logger = logging.attr("getLogger")(a.global("__name__"_id));
    self.attr("logger"_id) = logger;
    logger.attr("setLevel")(logging.attr(kit::truthy(self.attr("debug_mode")) ? "DEBUG" : "WARNING"));
    py::object handler = logging.attr("StreamHandler")();
    handler.attr("setFormatter")(
        logging.attr("Formatter")("%(asctime)s - %(name)s - %(levelname)s - %(message)s"));
    logger.attr("addHandler")(handler);
    kit::log(self.attr("logger"_id), "info"_id, py::str("Initializing SentenceTransformerEmbedding"));
    self.attr("device_type") = py::none();
    self.attr("device") = kit::call_method(self, "_detect_torch_device"_id);
    self.attr("model_name") = model_arg;
    self.attr("opcount") = py::int_(0);
    self.attr("MAX_OPCOUNT") = py::int_(1000);
    self.attr("_model") = py::none();
    self.attr("model_config") = py::none();
    self.attr("normalize_embeddings") = py::bool_(true);
    self.attr("INSTRUCTIONS") = py::none();
    self.attr("default_usecase") = py::str("qa");
    self.attr("default_mode") = py::str("passage");
    kit::log(self.attr("logger"_id), "debug"_id, kit::format("Args: ", model_arg, ", ", device_arg));
    kit::log(self.attr("logger"_id), "debug"_id, kit::format("Kwargs: ", self.attr("__dict__")));
    // This writes to the process environment, so the tokenizer setting applies to everything in
    // the process, not only to this instance.
    os.attr("environ")[py::str("TOKENIZERS_PARALLELISM")] = py::str("True");

    // The model is resolved from a UUID model looked up in the model service, a UUID config whose
    // m_id names the model, or a plain name string, tried in that order.
    py::object uuid = a.global("UUID"_id);
    py::object model = py::reinterpret_borrow<py::object>(model_arg);
    // A UUID model that is not found does not raise. It logs an error and falls back to
    // kDefaultModel.
    if (kit::isinstance(model_arg, uuid)) {
        py::object service = model_service();
        py::object record = kit::call_method(service, "get_model"_id, model_arg);
        if (kit::truthy(record)) {
            model = record.attr("name");
            self.attr("model_name") = model;
            kit::log(self.attr("logger"_id), "debug"_id,
                     kit::format("Model ", model, " found in database, using"));
        } else {
            kit::log(self.attr("logger"_id), "error"_id,
                     kit::format("Model ", model_arg, " not found in database, using default"));
            model = py::str(kDefaultModel);
            self.attr("model_name") = model;
        }
        // In this branch the config is only checked for existence, and the UUID itself is stored.
        // The config-only branch below stores the fetched record instead.
        if (kit::truthy(config_arg) && kit::isinstance(config_arg, uuid)) {
            if (!kit::truthy(kit::call_method(service, "get_model_config"_id, config_arg)))
                kit::raise(
                    py::handle(PyExc_ValueError)(kit::format("Model config ", config_arg, " not found")));
            self.attr("model_config") = config_arg;
        } else {
            self.attr("model_config") = py::none();
        }
    } else if (kit::isinstance(config_arg, uuid)) {
        py::object service = model_service();
        py::object config = kit::call_method(service, "get_model_config"_id, config_arg);
        if (!kit::truthy(config))
            kit::raise(py::handle(PyExc_ValueError)(kit::format("Model config ", config_arg, " not found")));
        py::object m_id = config.attr("m_id");
        py::object record = kit::call_method(service, "get_model"_id, m_id);
        if (!kit::truthy(record))
            kit::raise(py::handle(PyExc_ValueError)(
                kit::format("Model config ", config, " references a model (", m_id, ") not found")));
        self.attr("model_config") = config;
        self.attr("model_name") = record.attr("name");
    } else if (PyUnicode_Check(model_arg.ptr())) {
        self.attr("model_name") = model_arg;
    } else {
        // Reached, for example, with a non-string model and no UUID config.
        kit::raise(PyExc_ValueError, "invalid Model");
    }
    // In the config-only and string branches `model` is still the model argument, so instruction
    // selection uses that value, not the record's name.
    kit::call_method(self, "_set_model_config"_id, model);
    py::object name = self.attr("model_name");
    // The tokenizer is loaded at construction, while the model itself loads lazily through the
    // model property.
    self.attr("tokenizer") = a.global("AutoTokenizer"_id).attr("from_pretrained")(name);
    kit::log(self.attr("logger"_id), "debug"_id, kit::format("Tokenizer initialized for model ", name));
    return py::none();
}

// The limits and dims are fixed whatever the model. a[1] only chooses the instruction table.
py::object set_model_config(kit::Args &a) {
    py::handle self = a[0];
    self.attr("max_sequence") = py::int_(510);
    // 510 plus 2 gives 512, room for the two special tokens around a window.
    self.attr("max_sequence_with_specials") = py::object(self.attr("max_sequence")) + py::int_(2);
    self.attr("dims") = py::int_(768);
    kit::call_method(self, "_set_instructions"_id, a[1]);
    return py::none();
}

// Builds {usecase: {"query": prefix, "key": prefix}} for all six use cases. Without instructions
// both prefixes are empty strings, so every lookup still finds both modes.
py::dict instruction_table(bool with_instructions) {
    py::dict table;
    for (size_t u = 0; u < std::size(kUsecases); ++u) {
        py::dict modes;
        modes["query"] = py::str(with_instructions ? kLlmEmbedderInstructions[u][0] : "");
        modes["key"] = py::str(with_instructions ? kLlmEmbedderInstructions[u][1] : "");
        table[kUsecases[u]] = modes;
    }
    return table;
}

// The catalogue is rebuilt on each call. Only kDefaultModel and the literal name "none" match; any
// other model gets the empty table after an info log.
py::object set_instructions(kit::Args &a) {
    py::handle self = a[0], model = a[1];
    py::dict catalogue;
    catalogue[kDefaultModel] = instruction_table(true);
    catalogue["none"] = instruction_table(false);
    if (kit::contains(catalogue, model)) {
        self.attr("INSTRUCTIONS") = catalogue[model];
    } else {
        kit::log(self.attr("logger"_id), "info"_id,
                 kit::format("Model ", model, " not found in INSTRUCTIONS, using empty"));
        self.attr("INSTRUCTIONS") = catalogue["none"];
    }
    return py::none();
}

py::object instructions(kit::Args &a) {
    py::handle self = a[0], usecase = a[1];
    py::object mode = py::reinterpret_borrow<py::object>(a[2]);
    // "passage" is an alias for "key", so default_mode "passage" selects the key prefix. Any mode
    // other than query, key or passage fails the dict lookup with KeyError.
    if (kit::eq(mode, py::str("passage"))) mode = py::str("key");
    py::object table = self.attr("INSTRUCTIONS");
    // A use case outside the table gets no instruction; the mode must still be one of the two.
    py::object modes = kit::contains(table, usecase) ? py::object(table[usecase])
                                                     : py::object(instruction_table(false)["qa"]);
    return kit::check_result(modes[mode], kit::str_type());
}

// Drops the model, empties the CUDA cache on a cuda device, runs the garbage collector and sets
// opcount back to 0. The next model access reloads the model.
py::object reset_model(kit::Args &a) {
    py::handle self = a[0];
    if (!self.attr("_model"_id).is_none()) {
        self.attr("_model"_id) = py::none();  // the last reference, so the cache below can shrink
        if (kit::eq(self.attr("device_type"), py::str("cuda")))
            a.global("torch"_id).attr("cuda").attr("empty_cache")();
        self.attr("_model"_id) = py::none();
    }
    // Collection runs even when no model was loaded.
    a.global("gc"_id).attr("collect")();
    self.attr("opcount") = py::int_(0);
    return py::none();
}

// The getter loads the model on first access, on the detected device or on "cpu" when detection
// returned None, and returns the cached object after that.
py::object get_model(kit::Args &a) {
    py::handle self = a[0];
    if (self.attr("_model"_id).is_none()) {
        py::object device = self.attr("device");
        py::object loaded = a.global("SentenceTransformer"_id)(
            self.attr("model_name"), "device"_a = kit::truthy(device) ? device : py::str("cpu"));
        // Assigning through the model property stores the object in _model via set_model, which is
        // what the final line reads back.
        self.attr("model"_id) = loaded;
        // If get_max_seq_length fails, the error is logged at debug level and max_sequence keeps
        // the value from _set_model_config.
        kit::try_except(
            [&] { self.attr("max_sequence") = kit::call_method(loaded, "get_max_seq_length"_id); },
            [&](const py::error_already_set &e) {
                kit::log(self.attr("logger"_id), "debug"_id,
                         kit::format("Could not set max_seq with get_max_seq_length(): ", kit::exc_text(e)));
            });
    }
    return self.attr("_model"_id);
}

py::object set_model(kit::Args &a) {
    a[0].attr("_model"_id) = a[1];
    return py::none();
}

/// One trial of device detection: a one-element probe tensor on `name`.
py::object try_device(kit::Args &a, const char *name, const char *found) {
    py::handle self = a[0];
    try {
        py::object torch = a.global("torch"_id);
        py::object device = torch.attr("device")(name);
        // torch.device alone does not check the backend. Allocating a tensor forces it, so a
        // missing or broken GPU fails here.
        torch.attr("ones")(1, "device"_a = device);  // the probe, dropped at once
        kit::log(self.attr("logger"_id), "debug"_id, kit::format(found, device));
        // Set only on success. reset_model compares it with "cuda" before emptying the cache.
        self.attr("device_type") = py::str(name);
        return device;
    } catch (py::error_already_set &) {
        return {};  // whatever went wrong, the next trial decides
    }
}

// mps is tried before cuda. None means CPU, and get_model substitutes "cpu" for it.
py::object detect_device(kit::Args &a) {
    kit::log(a[0].attr("logger"_id), "debug"_id, py::str("Detecting torch device"));
    if (py::object d = try_device(a, "mps", "Found Apple Silicon Metal GPU, using GPU ")) return d;
    if (py::object d = try_device(a, "cuda", "Found CUDA GPU, using GPU ")) return d;
    kit::log(a[0].attr("logger"_id), "warning"_id, py::str("No GPU found, embeddings will use CPU"));
    return py::none();
}

// ---- chunking ----

/// A window boundary: offset_mapping[token][side].
py::object boundary(py::handle offsets, Py_ssize_t token, Py_ssize_t side) {
    PyObject *om = offsets.ptr();
    // Fast path for an exact list of exact tuples. Anything else, or a tuple too short for `side`,
    // goes through Python indexing and raises as Python would.
    if (PyList_CheckExact(om) && token < PyList_GET_SIZE(om)) {
        PyObject *pair = PyList_GET_ITEM(om, token);
        if (PyTuple_CheckExact(pair) && side < PyTuple_GET_SIZE(pair))
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, side));
        return kit::getitem(pair, py::int_(side));
    }
    return kit::getitem(kit::getitem(offsets, py::int_(token)), py::int_(side));
}

/// Any other position: the interpreter's own slicing, as text[start:end] and text[:start] do.
py::object sliced(py::handle text, py::handle start, py::handle end) {
    // A None start means from the beginning, which is how general builds text[:start].
    auto slice = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), end.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    PyObject *r = PyObject_GetItem(text.ptr(), slice.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// A count or step as a size: at most `cap` (which any larger value acts like), and >= 1.
Py_ssize_t capped(py::handle n, Py_ssize_t cap) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // -1 is also a legal result, so PyErr_Occurred tells a real error apart from it.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || v > cap) return cap;
    return Py_ssize_t(v);
}

py::object number(Py_ssize_t n) {
    PyObject *r = PyLong_FromSsize_t(n);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

/// The window walk: one chunk text, token count and byte offset per window.
struct Walk {
    const Text &body, &head;
    Py_ssize_t preamble_length;
    py::list chunks, token_counts, chunk_offsets;

    Walk(const Text &body, const Text &head, Py_ssize_t preamble_length)
        : body(body), head(head), preamble_length(preamble_length) {}

    void add(py::handle chunk, const Window &w, Py_ssize_t offset) {
        chunks.append(chunk);
        // The preamble's tokens count toward each window: a 12-token preamble with a window of
        // tokens 0..498 records 510.
        token_counts.append(number(preamble_length + (w.end - w.current)));
        chunk_offsets.append(number(offset));
    }

    /// Spans read natively: each window's text is read once, to cut the chunk and, on the way,
    /// to measure the UTF-8 length up to the next window's start.
    void plain(const std::vector<Window> &windows) {
        // For non-ASCII text, split is the next window's start when it lies inside this window.
        // joined measures the bytes up to that point while cutting, and the prefix advances by
        // them, so the next at(w.b) starts from there. For ASCII text split stays at w.b and the
        // prefix is never advanced here.
        lumivex::Utf8Prefix prefix(body);
        const uint32_t head_bits = lumivex::code_point_bits(head);
        const bool ascii = PyUnicode_IS_ASCII(body.obj);
        bool wide = true;  // whether the last window needed the text's full width
        for (size_t k = 0; k < windows.size(); ++k) {
            const Window &w = windows[k];
            // The last window has no successor, so its own start makes split equal w.b.
            const Py_ssize_t next = k + 1 < windows.size() ? windows[k + 1].b : w.b;
            const Py_ssize_t split = !ascii && next >= w.b && next <= w.e ? next : w.b;
            lumivex::Cut cut;
            // A window with an empty character span yields the preamble alone as its chunk.
            if (w.b == w.e)
                cut.text = py::reinterpret_borrow<py::object>(head.obj);
            else
                cut = lumivex::joined(head, head_bits, body, w.b, w.e, split, wide);
            add(cut.text, w, prefix.at(w.b));
            if (split > w.b) prefix.advance(split, cut.bytes, cut.surrogate);
        }
    }

    /// Offsets of any other shape: indexed, sliced and encoded as the interpreter does.
    void general(const std::vector<Window> &windows, py::handle offsets) {
        // Boundaries are read from the token offsets of each window's first and last token, and
        // the chunk is preamble plus text[start:end].
        lumivex::Utf8Prefix prefix(body);
        py::handle text(body.obj), preamble(head.obj);
        for (const Window &w : windows) {
            py::object start_char = boundary(offsets, w.current, 0);
            py::object end_char = boundary(offsets, w.end - 1, 1);
            py::object chunk = concat(preamble, sliced(text, start_char, end_char));
            Py_ssize_t b = 0;
            // When plain_position yields a native start b, the byte offset comes from the running
            // prefix. Otherwise text[:start] is encoded and its UTF-8 length used.
            if (lumivex::plain_position(start_char.ptr(), body.len, b)) {
                add(chunk, w, prefix.at(b));
                continue;
            }
            py::object head_text = sliced(text, py::none(), start_char);
            // Strict UTF-8 encoding raises UnicodeEncodeError, a ValueError, on a lone surrogate
            // in the text.
            auto encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(head_text.ptr()));
            if (!encoded) throw py::error_already_set();
            add(chunk, w, PyBytes_GET_SIZE(encoded.ptr()));
        }
    }
};

// a[1..10] are text, usecase, mode, max_length, overlap, preamble_text, tokenizer, model,
// autofields, autooffset_disabled, in the order of the chunk_text signature.
py::object chunk_text(kit::Args &a) {
    py::handle self = a[0], text = a[1], max_length = a[4], overlap = a[5], preamble_text = a[6];
    // With no model argument, reading self.model loads the model and discards the reference. A
    // passed model is not used further here.
    if (!kit::truthy(a[8])) py::object(self.attr("model"_id));  // loads it
    py::object tokenizer = py::reinterpret_borrow<py::object>(a[7]);
    if (!kit::truthy(tokenizer)) tokenizer = self.attr("tokenizer"_id);
    // Empty text returns three empty lists before the use case, tokenizer output or limits are
    // examined.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::make_tuple(py::list(), py::list(), py::list());
    py::object usecase = kit::truthy(a[2]) ? py::reinterpret_borrow<py::object>(a[2])
                                           : kit::check_result(self.attr("default_usecase"), kit::str_type());
    py::object mode = kit::truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3])
                                        : kit::check_result(self.attr("default_mode"), kit::str_type());

    // The preamble is the instruction prefix followed by preamble_text. Its tokens are counted
    // without special tokens, like the text's.
    py::object preamble = concat(kit::call_method(self, "instructions"_id, usecase, mode), preamble_text);
    py::object preamble_ids = tokenizer(preamble, "add_special_tokens"_a = false)[py::str("input_ids")];
    const Py_ssize_t preamble_length = kit::len(preamble_ids);
    py::object tokenized = tokenizer(text, "add_special_tokens"_a = false, "return_offsets_mapping"_a = true);
    py::object tokens = tokenized[py::str("input_ids")];
    py::object offsets = tokenized[py::str("offset_mapping")];
    const Py_ssize_t num_tokens = kit::len(tokens);

    // Limits, in Python's unbounded integers: the caller's numbers may be of any size.
    const py::int_ plength(preamble_length), ten(10);
    // These are Python integers, so an enormous max_length or overlap cannot overflow a C type
    // before the checks.
    const py::object room = max_length - overlap;   // max_length - overlap
    const py::object width = max_length - plength;  // text tokens per window
    if (max_length < ten) kit::raise(PyExc_ValueError, "max_length should be at least 10");
    if (room < ten) kit::raise(PyExc_ValueError, "max_length should be at least 10 (after removing overlap)");
    // A preamble that fills the room leaves windows that cannot advance (or hold no token).
    if (plength >= room || width <= py::int_(0))
        kit::raise(PyExc_ValueError, "Preamble is longer than max length minus overlap");
    const py::object stride = width - overlap;  // > 0 after the test above
    // A stride under 50 only logs an error. Chunking still proceeds.
    if (stride < py::int_(50))
        kit::log(self.attr("logger"_id), "error"_id,
                 py::str("Insufficient context length after accounting for preamble and overlap"));

    const Py_ssize_t w = capped(width, num_tokens), step = capped(stride, num_tokens);
    std::vector<Window> windows;
    // With 1000 tokens, w 498 and step 466, the windows are [0,498), [466,964) and [932,1000).
    // Consecutive windows share w - step tokens, the overlap, and text that tokenizes to nothing
    // gives no windows.
    for (Py_ssize_t current = 0; current < num_tokens;) {
        const Py_ssize_t end = w >= num_tokens - current ? num_tokens : current + w;
        windows.push_back({current, end});
        // Stops once a window reaches the end or the next start would not lie before it, so the
        // last window is never a mere tail of the previous one.
        if (end == num_tokens || step >= num_tokens - current) break;
        current += step;
    }
    const Text body(text), head(preamble);
    Walk walk{body, head, preamble_length};
    // read_spans fills the windows' character spans when the offsets can be read natively;
    // otherwise every boundary goes through Python.
    if (lumivex::read_spans(offsets.ptr(), windows, body.len))
        walk.plain(windows);
    else
        walk.general(windows, offsets);

    kit::log(
        self.attr("logger"_id), "info"_id,
        kit::format("Created ", std::to_string(PyList_GET_SIZE(walk.chunks.ptr())), " chunks from text"));
    // The per-chunk lengths are computed only when DEBUG is enabled for this logger.
    if (kit::truthy(kit::call_method(self.attr("logger"_id), "isEnabledFor"_id,
                                     a.global("logging"_id).attr("DEBUG")))) {
        py::list sizes;
        for (py::handle c : walk.chunks) sizes.append(number(kit::len(c)));
        kit::log(self.attr("logger"_id), "debug"_id, kit::format("Chunk sizes: ", sizes));
    }
    return py::make_tuple(walk.chunks, walk.token_counts, walk.chunk_offsets);
}

// ---- embedding ----

py::object embed_chunks(kit::Args &a) {
    // a[1] is an exact list, as the signature requires, which is what lets PyList_GET_SIZE and
    // PyList_GetSlice read it directly.
    py::handle self = a[0], texts = a[1];
    py::object model = py::reinterpret_borrow<py::object>(a[2]);
    if (!kit::truthy(model)) model = self.attr("model"_id);
    py::object embeddings = py::list();
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    py::object size;  // batch_size as an integer, the way range() takes it
    std::vector<Py_ssize_t> starts;
    without_gradients(a, [&] {
        // Mirrors range(0, n, batch_size): a non-integer raises TypeError, zero raises range's own
        // ValueError, and a negative size yields no batches.
        auto index = py::reinterpret_steal<py::object>(PyNumber_Index(a[3].ptr()));
        if (!index) throw py::error_already_set();
        size = index;
        if (index.equal(py::int_(0))) kit::raise(PyExc_ValueError, "range() arg 3 must not be zero");
        if (index < py::int_(0)) return;
        // Capping at n keeps i + step from overflowing. An empty list caps at 1, and the loop does
        // not run.
        const Py_ssize_t step = capped(index, n == 0 ? 1 : n);
        // With 130 texts and batch size 64, the starts are 0, 64 and 128, and the slices are
        // [0,64), [64,128) and [128,130).
        for (Py_ssize_t i = 0; i < n; i += step) {
            starts.push_back(i);
            auto slice = py::reinterpret_steal<py::object>(
                PyList_GetSlice(texts.ptr(), i, i + step > n ? n : i + step));
            if (!slice) throw py::error_already_set();
            py::object rows =
                model.attr("encode")(slice, "show_progress_bar"_a = false,
                                     "normalize_embeddings"_a = self.attr("normalize_embeddings"));
            kit::call_method(embeddings, "extend"_id, rows);
            // Stops after the batch that reaches the end, so i never steps past n.
            if (n - i <= step) break;
        }
    });
    kit::log(self.attr("logger"_id), "info"_id,
             kit::format("Embedding ", std::to_string(n), " chunks with batch_size=", a[3]));
    // Ceiling division: (130 + 63) // 64 gives 3 batches. The per-batch messages are logged only
    // after all encoding has finished.
    const py::object total = (py::int_(n) + size - py::int_(1)).attr("__floordiv__")(size);
    for (Py_ssize_t i : starts)
        kit::log(self.attr("logger"_id), "debug"_id,
                 kit::format("Processing batch ", py::int_(i).attr("__floordiv__")(size) + py::int_(1),
                             " of ", total));
    kit::log(self.attr("logger"_id), "debug"_id,
             kit::format("Generated ", std::to_string(kit::len(embeddings)), " embeddings"));
    return embeddings;
}

// Embeds one text with its instruction prefix. encode receives a one-item list, and row 0 of the
// result is returned.
py::object generate_embedding(kit::Args &a) {
    py::handle self = a[0], text = a[1], usecase = a[3], mode = a[4];
    py::object model = py::reinterpret_borrow<py::object>(a[2]);
    if (!kit::truthy(model)) model = self.attr("model"_id);
    kit::log(self.attr("logger"_id), "debug"_id,
             kit::format("Generating embedding for text of length ",
                         std::to_string(PyUnicode_GET_LENGTH(text.ptr())), " with usecase=", usecase,
                         ", mode=", mode));
    py::object embedding;
    without_gradients(a, [&] {
        py::list input;
        input.append(concat(kit::call_method(self, "instructions"_id, usecase, mode), text));
        embedding = model.attr("encode")(input, "normalize_embeddings"_a =
                                                    self.attr("normalize_embeddings"))[py::int_(0)];
    });
    return embedding;
}

/// The batch as a record batch: column name to the list of its values, one per record.
py::object record_batch(kit::Args &a, py::handle batch) {
    py::object np = a.global("np"_id);
    py::object list_or_array = py::make_tuple(kit::list_type(), np.attr("ndarray"));
    if (PyUnicode_Check(batch.ptr())) {
        py::list column;
        column.append(batch);
        py::dict one;
        one["text"] = column;
        return one;
    }
    if (PyDict_Check(batch.ptr())) {
        bool columns = true, plain = true;
        const py::object text_or_int = py::make_tuple(kit::str_type(), kit::int_type());
        for (auto kv : py::reinterpret_borrow<py::dict>(batch)) {
            columns = columns && kit::isinstance(kv.second, list_or_array);
            plain = plain && kit::isinstance(kv.second, text_or_int);
        }
        if (columns) return py::reinterpret_borrow<py::object>(batch);
        if (plain) {
            py::dict out;
            for (auto kv : py::reinterpret_borrow<py::dict>(batch)) {
                py::list one;
                one.append(kv.second);
                out[kv.first] = one;
            }
            return out;
        }
        kit::raise(PyExc_ValueError,
                   "Batch must be a list of dicts, dict of lists, a string, or a dict with all string or "
                   "int values.");
    }
    if (kit::isinstance(batch, list_or_array)) {
        py::dict out;
        // The columns follow the first record's keys only. A later record missing one raises on
        // lookup, and keys it has beyond them are dropped.
        for (py::handle key : batch[py::int_(0)].attr("keys")()) {
            py::list column;
            for (py::handle record : batch) column.append(record[key]);
            out[key] = column;
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(batch);  // the first mapping operation decides
}

// a[1..7] are batch, model_name, usecase, mode, preamble_separator, return_text and autofields, in
// the order of the __call__ signature.
py::object call(kit::Args &a) {
    py::handle self = a[0], given = a[1], model_name = a[2];
    const bool return_text = kit::truthy(a[6]);
    // An array's truth value is its elements'; an empty one is empty by its length.
    const bool empty = kit::isinstance(given, a.global("np"_id).attr("ndarray")) ? kit::len(given) == 0
                                                                                 : !kit::truthy(given);
    // Empty input is returned itself, through the same dict result check as a full result.
    if (empty) return kit::check_result(py::reinterpret_borrow<py::object>(given), kit::dict_type());

    py::object batch = record_batch(a, given);
    // The first column stands for the record count when the model_name column has to be built.
    py::object reference_key = py::list(batch.attr("keys")())[py::int_(0)];
    const bool named = kit::contains(batch, py::str("model_name"));
    const Py_ssize_t records = named ? 0 : kit::len(py::object(batch[reference_key]));
    // A switch comes first, so that every row carries the model that embeds it.
    if (kit::truthy(model_name) && kit::ne(model_name, self.attr("model_name"))) {
        py::object tokenizer = a.global("AutoTokenizer"_id).attr("from_pretrained")(model_name);
        self.attr("model_name") = model_name;
        kit::call_method(self, "reset_model"_id);
        self.attr("tokenizer"_id) = tokenizer;
        kit::call_method(self, "_set_instructions"_id, model_name);
    }
    // For a dict batch that record_batch returned as is, this adds the model_name column to the
    // caller's own dict.
    if (!named) {
        py::object name = self.attr("model_name");
        py::list column(records);
        for (Py_ssize_t i = 0; i < records; ++i) column[size_t(i)] = name;
        batch[py::str("model_name")] = column;
    }
    // Once opcount passes MAX_OPCOUNT the model is dropped and reloaded on the next line.
    if (self.attr("opcount") > self.attr("MAX_OPCOUNT")) kit::call_method(self, "reset_model"_id);
    // Loading the model here means the chunk_text calls below, which get no model argument, only
    // read the cached one.
    py::object(self.attr("model"_id));  // loaded once, before the records

    py::dict embedded;
    const py::str text_key("text"), embeddings_key("embeddings"), offset_key("offset");
    for (py::handle key : batch.attr("keys")())
        if (return_text || kit::ne(key, text_key)) embedded[key] = py::list();
    embedded[embeddings_key] = py::list();

    py::object texts = batch[text_key];
    const Py_ssize_t count = kit::len(texts);
    for (Py_ssize_t i = 0; i < count; ++i) {
        kit::log(self.attr("logger"_id), "debug"_id,
                 kit::format("Processing item ", std::to_string(i + 1), " of ", std::to_string(count)));
        py::dict item_data;
        for (py::handle key : batch.attr("keys")()) item_data[key] = kit::getitem(batch[key], py::int_(i));
        py::object text = item_data[text_key];
        py::object preamble =
            item_data.contains("preamble") ? py::object(item_data["preamble"]) : py::str("");
        py::object mode =
            kit::truthy(a[4]) ? py::reinterpret_borrow<py::object>(a[4]) : self.attr("default_mode");
        py::object usecase =
            kit::truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3]) : self.attr("default_usecase");
        py::object chunk = self.attr("chunk_text");
        py::object result;
        // A ValueError from the first attempt, such as a limit check or a UTF-8 encoding failure,
        // leads to one retry with autooffset_disabled set. Any other error propagates.
        try {
            result = chunk(text, "preamble_text"_a = preamble, "mode"_a = mode, "usecase"_a = usecase,
                           "autofields"_a = a[7]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        if (!result)
            result = chunk(text, "preamble_text"_a = preamble, "mode"_a = mode, "usecase"_a = usecase,
                           "autofields"_a = a[7], "autooffset_disabled"_a = true);
        // The result must have exactly three items, or unpack raises TypeError or ValueError.
        auto [text_chunks, token_counts, chunk_offsets] = kit::unpack<3>(result);
        py::object embeddings = kit::call_method(self, "embed_chunks"_id, text_chunks);
        const Py_ssize_t chunks = kit::len(text_chunks);
        // Each chunk becomes one output row that repeats every field of its record. A record cut
        // into three chunks yields three rows with the same source.
        for (Py_ssize_t j = 0; j < chunks; ++j) {
            const py::int_ index(j);
            for (auto kv : embedded)
                if (kit::ne(kv.first, embeddings_key))
                    kit::call_method(kv.second, "append"_id, py::object(item_data[kv.first]));
            // Index -1 is this row's entry, which the loop above has just appended with the
            // record's whole text, so the chunk text replaces it.
            if (return_text) embedded[text_key][py::int_(-1)] = kit::getitem(text_chunks, index);
            kit::call_method(embedded[embeddings_key], "append"_id, kit::getitem(embeddings, index));
            if (embedded.contains(offset_key))
                embedded[offset_key][py::int_(-1)] = kit::getitem(chunk_offsets, index);
        }
    }
    return embedded;
}

const char *const kClassDoc = R"(
    Sentence embeddings with a sentence-transformer model.

    With device None the embedder looks for an mps (Apple Silicon Metal) device, then a
    cuda (NVIDIA) device, and otherwise runs on the processor. "BAAI/llm-embedder" is the
    default model.

    Example:
        embedder = SentenceTransformerEmbedding()
        sentence = embedder.generate_embedding("The cat sat on the mat.")
        question = embedder.generate_embedding("Where did the cat sit?", mode="query")

    Context embeds best as title, section, subsection and paragraph joined by " <<< ":
        "Cats <<< Habits <<< Sitting <<< The cat sat on the mat."
    )";

}  // namespace

// Sets the module globals that the methods read through a.global, so these names must match those
// lookups. A missing torch, numpy, transformers or sentence_transformers makes the module import
// fail.
KIT_MODULE(lumivex, m) {
    for (const char *name : {"Any", "List", "Tuple", "Optional", "Dict", "Union"})
        m.attr(name) = kit::typing(name);
    m.attr("uuid") = kit::import_module("uuid");
    m.attr("UUID") = kit::import_from("uuid", "UUID");
    m.attr("os") = kit::import_module("os");
    m.attr("torch") = kit::import_module("torch");
    m.attr("np") = kit::import_module("numpy");
    m.attr("gc") = kit::import_module("gc");
    m.attr("SentenceTransformer") = kit::import_from("sentence_transformers", "SentenceTransformer");
    m.attr("AutoTokenizer") = kit::import_from("transformers", "AutoTokenizer");
    m.attr("logging") = kit::import_module("logging");

    const py::object str = kit::str_type(), integer = kit::int_type(), list = kit::list_type();
    const py::object any = kit::Any(), none = py::none(), str_list = kit::List(str);
    const py::object optional_str = kit::Optional(str), uuid_class = m.attr("UUID");
    auto self = [] { return kit::Param("self"); };
    auto text_list = [](std::initializer_list<const char *> items) {
        py::list l;
        for (const char *s : items) l.append(s);
        return l;
    };
    // One default list per operation, shared by every call as a default argument is.
    const py::list chunk_autofields = text_list({"offset", "model_name", "source"});
    const py::list call_autofields = text_list({"model_name", "source", "offset"});
    const py::str default_model(kDefaultModel);
    // A fresh Param on each call, defaulting to kDefaultModel and requiring an exact str.
    auto model_param = [&] { return kit::Param("model", str, default_model).exact(str); };

    // The order of the Params in each Signature fixes the a[] indices that the functions above
    // read, so reordering, inserting or removing a parameter shifts them all.
    kit::ClassBuilder(m, "SentenceTransformerEmbedding")
        .doc(kClassDoc)
        .method("__init__",
                kit::Signature({self(),
                                kit::Param("model", kit::typing("Union")[py::make_tuple(str, uuid_class)],
                                           default_model),
                                kit::Param("model_config", kit::Optional(uuid_class), none),
                                kit::Param("device", optional_str, none).exact(str)}),
                init)
        .method("_set_model_config", kit::Signature({self(), model_param()}, none), set_model_config)
        .method("_set_instructions", kit::Signature({self(), model_param()}, none), set_instructions)
        .method("instructions",
                kit::Signature({self(), kit::Param("usecase", str, py::str("qa")).exact(str),
                                kit::Param("mode", str, py::str("key")).exact(str)},
                               str),
                instructions, "Get the instruction prefix for the specified use case and mode.")
        .method("reset_model", kit::Signature({self()}, none), reset_model,
                "Model reset for memory management.")
        .method(
            "__call__",
            kit::Signature(
                {self(),
                 kit::Param("batch", kit::typing("Union")[py::make_tuple(kit::Dict(str, kit::typing("List")),
                                                                         kit::List(kit::typing("Dict")))]),
                 kit::Param("model_name", optional_str, none).exact(str),
                 kit::Param("usecase", str, none).exact(str), kit::Param("mode", str, none).exact(str),
                 kit::Param("preamble_separator", optional_str, none).exact(str),
                 kit::Param("return_text", kit::bool_type(), py::bool_(false)),
                 kit::Param("autofields", {}, call_autofields)},
                kit::Dict(str, kit::typing("List"))),
            [](kit::Args &a) { return kit::check_result(call(a), kit::dict_type()); })
        .property("model", get_model, set_model)
        .method("_detect_torch_device", kit::Signature({self()}), detect_device)
        .method("chunk_text",
                kit::Signature(
                    {self(), kit::Param("text", str).exact(str), kit::Param("usecase", str, none).exact(str),
                     kit::Param("mode", str, none).exact(str),
                     kit::Param("max_length", integer, py::int_(510)).exact(integer),
                     kit::Param("overlap", integer, py::int_(32)).exact(integer),
                     kit::Param("preamble_text", str, py::str("")).exact(str),
                     kit::Param("tokenizer", any, none), kit::Param("model", any, none),
                     kit::Param("autofields", str_list, chunk_autofields).exact(list),
                     kit::Param("autooffset_disabled", kit::bool_type(), py::bool_(false))},
                    kit::typing("Tuple")[py::make_tuple(str_list, kit::List(integer), kit::List(integer))]),
                chunk_text)
        .method("embed_chunks",
                kit::Signature({self(), kit::Param("text_chunks", str_list).exact(list),
                                kit::Param("model", any, none), kit::Param("batch_size", {}, py::int_(64))},
                               kit::typing("List")),
                embed_chunks)
        .method("generate_embedding",
                kit::Signature({self(), kit::Param("text", str).exact(str), kit::Param("model", any, none),
                                kit::Param("usecase", {}, py::str("qa")),
                                kit::Param("mode", {}, py::str("query"))}),
                generate_embedding)
        .method(
            "detect_torch_device", kit::Signature({self()}),
            [](kit::Args &a) { return kit::call_method(a[0], "_detect_torch_device"_id); },
            "Detect the available torch device.")
        .build();
}
