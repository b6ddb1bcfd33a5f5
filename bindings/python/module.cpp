// The Python extension module `corvel`: a thin conversion layer over the
// core's C interface. Arguments are converted by nanobind before a body runs
// (wrong types, negative or out-of-range integers and non-str mapping keys
// raise TypeError there); failures the core reports stay results (success
// False, handle 0, empty lists), and the core's last-error text is read with
// get_last_error().
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "corvel.h"
#include "linalg/lockstep_registry.h"
#include "../xla/lockstep_handler.h"
#include "../xla/xla_handlers.h"

namespace nb = nanobind;

namespace {

// PyCapsule_New keeps the pointer to this name without copying the text, so it must outlive every
// capsule made with it; a string literal does. PyCapsule_GetPointer compares names by content, so
// a consumer that asks for the handler under another name gets an error instead of the address.
constexpr const char* kCustomCallTarget = "xla._CUSTOM_CALL_TARGET";

// Decodes all of `bytes` as UTF-8; invalid bytes raise UnicodeDecodeError.
nb::str decode_utf8(const std::vector<uint8_t>& bytes) {
    // The length is passed explicitly, so `bytes` needs no terminating NUL, and a NUL inside the
    // text ends up in the Python string instead of cutting it short. With "strict", a malformed
    // byte makes the decoder return null with UnicodeDecodeError pending, where a lenient mode
    // would put in a replacement character.
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()),
                                          static_cast<Py_ssize_t>(bytes.size()), "strict");
    // python_error takes over the exception Python already has pending, so it may be thrown only
    // after a C API call has failed and set one. The test has to come before the steal below,
    // which would otherwise wrap a null pointer.
    if (text == nullptr) throw nb::python_error();
    // PyUnicode_DecodeUTF8 returns a new reference. steal adopts it without raising the count;
    // borrowing it would add a second reference that nobody drops, and the string would leak.
    return nb::steal<nb::str>(text);
}

// Texts come in two steps: the length first, then the bytes into a buffer of
// exactly that size. An empty text needs no second call.
template <typename Length, typename Fill>
nb::str fetch_text(Length length, Fill fill) {
    // `length` and `fill` must describe the same text. The callers in this file, except
    // get_last_error, drop the size handed to `fill`, because their C functions take only a
    // pointer; the number read here is then what keeps the write inside the buffer.
    const size_t size = length();
    // A length of 0 covers both an empty text and the cases the docstrings describe as empty, such
    // as an unknown model. All of them become "" here, without `fill` being called and without an
    // exception.
    if (size == 0) return nb::str("");
    std::vector<uint8_t> bytes(size, 0);
    fill(bytes.data(), size);
    return decode_utf8(bytes);
}

// Serves get_param_name for a single index and get_param_names for a whole model, so both give the
// same text for an index and both raise when a name is not valid UTF-8.
nb::str param_name(uint32_t model_id, size_t idx) {
    return fetch_text([&] { return get_param_name_len(model_id, idx); },
                      [&](uint8_t* out, size_t) { get_param_name_ffi(model_id, idx, out); });
}

// Lists come in two steps as well: the element count, then the elements.
template <typename T>
std::vector<T> fetch_elements(uint32_t model_id, size_t (*length)(uint32_t),
                              void (*fill)(uint32_t, T*), size_t per_element = 1) {
    // `length` counts elements, not values of T: three node pairs give count 3, and with
    // per_element 2 the buffer holds 6 values. Passing the wrong per_element would make the buffer
    // too small for what `fill` writes. T itself is deduced from the pointer parameter of `fill`,
    // so callers don't name it.
    const size_t count = length(model_id);
    // Returning early means that `fill` is not called for an unknown model or an empty list, and
    // so never receives the data pointer of an empty vector, which may be null.
    if (count == 0) return {};
    std::vector<T> raw(count * per_element, T{});
    fill(model_id, raw.data());
    return raw;
}

// Node pairs are stored as two uint32 per pair; 0xFFFFFFFF (ground in a
// collapsible pair or a noise source's pair) reads back as -1.
std::vector<std::tuple<int32_t, int32_t>> fetch_pairs(uint32_t model_id,
                                                       size_t (*length)(uint32_t),
                                                       void (*fill)(uint32_t, uint32_t*)) {
    // per_element is 2 because the length functions used with this helper count pairs while their
    // fill functions write two words for each. The raw vector is therefore laid out as first node,
    // second node, first node, second node, and so on.
    const std::vector<uint32_t> raw = fetch_elements(model_id, length, fill, 2);
    std::vector<std::tuple<int32_t, int32_t>> pairs;
    pairs.reserve(raw.size() / 2);
    // The test is written as i + 1 < size, because size - 1 would wrap round to a huge number when
    // the list is empty. For raw = {0, 2, 1, 0xFFFFFFFF} the loop stops at i = 0 and i = 2 and
    // gives (0, 2) and (1, -1).
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        // The conversion to a signed type works modulo 2^32, which turns the all-ones word into -1
        // with no special case. Node numbers below 2^31 keep their value.
        pairs.emplace_back(static_cast<int32_t>(raw[i]), static_cast<int32_t>(raw[i + 1]));
    }
    return pairs;
}

// A bare capsule around a handler's address: no context and no destructor,
// since it owns nothing.
nb::capsule handler_capsule(XLA_FFI_Handler* handler) {
    // PyCapsule_New refuses a null pointer with a Python exception, so a null handler surfaces as
    // an error here and not as a capsule that fails later. The capsule holds only the address of a
    // function in this library, which is why nothing has to be released with it.
    PyObject* capsule = PyCapsule_New(reinterpret_cast<void*>(handler), kCustomCallTarget, nullptr);
    if (capsule == nullptr) throw nb::python_error();
    // The new capsule's only reference passes to the returned object. Each call makes another
    // capsule around the same address, so two capsules for one target are different Python objects
    // that lead to the same handler.
    return nb::steal<nb::capsule>(capsule);
}

using corvel::targets::EvalTarget;
using corvel::targets::eval_targets;

// One row of the table of evaluation targets as Python sees it: names for
// its id kind, output set, operands and results (name, dtype, extents by
// size symbol), from which a host builds its calls' result types.
using ResultSlots = std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>;

// An evaluation option of a target: its attribute name, and the operands and
// results it appends when set.
struct OptionDescription {
    std::string name;
    std::vector<std::string> operands;
    ResultSlots results;
};

// Holds copies as plain strings and vectors, filled by describe and turned into tuples by the
// getters in bind_targets. An instance that Python keeps therefore doesn't refer back to the C++
// table or to the temporary slot lists it was built from.
struct TargetDescription {
    std::string name, symbol, ids, outputs;
    std::vector<std::string> operands;
    ResultSlots results;
    std::vector<OptionDescription> options;
};

// Asks for the target's slots once with no option set, then once more for each option it accepts
// with that option alone, and records the difference. Operands and results keep the order of the
// slot lists, which is the order a host has to pass and receive them in.
TargetDescription describe(const EvalTarget& target) {
    namespace t = corvel::targets;
    // The initialisers follow the order in which the struct declares its members. The first four
    // are all strings, so reordering them in only one of the two places would still compile and
    // would quietly swap, say, ids and outputs.
    TargetDescription d{target.name, target.symbol, t::id_kind_name(target.ids),
                        t::output_set_name(target.outputs), {}, {}, {}};
    for (const t::Slot& slot : t::operand_slots(target.ids, target.outputs)) {
        const bool id = slot.role == t::Role::kIds;
        // The slot with the ids role is given a name that tells what the numbers in it are:
        // "model_id" for a target that takes models, "handle_ids" for one that takes batch
        // handles. Every other slot goes by its role name.
        d.operands.emplace_back(!id ? t::role_name(slot.role)
                                    : target.ids == t::IdKind::kModel ? "model_id" : "handle_ids");
    }
    // Shared by the target's own results and those of its options, so both have the same (name,
    // dtype, extents) form. Only the first `rank` extents are read, since entries past the rank
    // are not part of the shape; a slot of rank 0 gets an empty extents list.
    const auto add_result = [](ResultSlots& results, const t::Slot& slot) {
        std::vector<std::string> extents;
        for (size_t i = 0; i < slot.rank; ++i) extents.emplace_back(t::extent_name(slot.extents[i]));
        results.emplace_back(t::role_name(slot.role), t::element_type_name(slot.type), extents);
    };
    // These lists, taken with no option set, are the baseline: their sizes tell the loop over the
    // options below where the appended slots start.
    const t::Slots operands = t::operand_slots(target.ids, target.outputs);
    const t::Slots results = t::result_slots(target.ids, target.outputs);
    for (const t::Slot& slot : results) add_result(d.results, slot);
    // What each option appends: the slots beyond the target's own.
    for (size_t k = 0; k < t::kNumOptions; ++k) {
        const auto option = static_cast<t::Option>(k);
        // An option that this combination of id kind and output set doesn't accept is left out
        // altogether, so a host can read the length of `options` as the number of options it may
        // set on this target.
        if (!t::takes_option(target.ids, target.outputs, option)) continue;
        OptionDescription o{t::option_name(option), {}, {}};
        // only(option) sets this option and no other, so what is found beyond the baseline belongs
        // to it. With several set at once the extra slots could not be told apart.
        const t::Slots more_operands = t::operand_slots(target.ids, target.outputs, t::only(option));
        const t::Slots more_results = t::result_slots(target.ids, target.outputs, t::only(option));
        // Starting at the baseline's size works only because options append their slots after the
        // target's own. If a target has 3 operands and 4 with the option, just index 3 is
        // reported; a slot inserted further forward would make this loop name the wrong one.
        for (size_t i = operands.size(); i < more_operands.size(); ++i) {
            o.operands.emplace_back(t::role_name(more_operands[i].role));
        }
        for (size_t i = results.size(); i < more_results.size(); ++i) add_result(o.results, more_results[i]);
        d.options.push_back(std::move(o));
    }
    return d;
}

// A handle's node mapping as a fresh numpy int32 array (devices, nodes);
// shape (0, 0) for an unknown handle. numpy owns the memory.
nb::object handle_node_mapping(uint64_t handle_id) {
    // The length covers the whole mapping, all devices together, and is 0 for an unknown handle.
    // Everything below is guarded by that 0: the device count isn't asked for, the division is
    // skipped and nothing is filled.
    const size_t count = osdi_handle_node_mapping_len(handle_id);
    const size_t devices = count > 0 ? osdi_handle_num_devices(handle_id) : 0;
    // The width of a row is worked out, not queried: 12 values for 4 devices give 3 nodes for
    // each. The test on `devices` keeps the division from having a zero divisor.
    const size_t nodes = devices > 0 ? count / devices : 0;
    // The array is created before the core writes into it, so the mapping goes straight into
    // memory that numpy owns. No C++ buffer has to be kept alive for it or copied afterwards.
    nb::object array = nb::module_::import_("numpy").attr("zeros")(nb::make_tuple(devices, nodes),
                                                                   "int32");
    if (count > 0) {
        // The element type and layout asked for here match what zeros just made, so the view
        // refers to numpy's own memory. If the "int32" above and this type disagreed, the cast
        // could not simply alias the array, and the values might not reach the one returned.
        auto view = nb::cast<nb::ndarray<int32_t, nb::c_contig>>(array);
        osdi_handle_node_mapping_ffi(handle_id, view.data());
    }
    return array;
}

// version None reads the version from the library; model None takes the
// library's first model.
ModelMetadata load_library(const std::string& path, std::optional<uint32_t> version,
                           double temperature, uint32_t analysis,
                           const std::map<std::string, double>& simparams,
                           const std::optional<std::string>& model) {
    // std::map orders its keys byte-wise, which is the order the core receives them in.
    std::vector<const char*> names;
    // `names` and `values` are parallel: index k of one belongs to index k of the other, and
    // names.size() is the count passed for both. They are filled in the same loop iteration to
    // keep them in step.
    std::vector<double> values;
    names.reserve(simparams.size());
    values.reserve(simparams.size());
    for (const auto& [name, value] : simparams) {
        // The core receives each name as a NUL-terminated string, so a name with a NUL inside
        // would arrive shortened: "gm\0in" would be read as "gm" and could set a different
        // parameter. Unlike a failed load, a bad name raises ValueError, and it does so before any
        // library is opened.
        if (name.empty() || name.find('\0') != std::string::npos) {
            throw nb::value_error("Simulator parameter names must be nonempty and contain no NUL");
        }
        // The pointer leads into the map's own key, since the loop binds by reference. It stays
        // valid because the map outlives the load call below and is not changed in the meantime;
        // iterating by value here would leave dangling pointers.
        names.push_back(name.c_str());
        values.push_back(value);
    }
    // The core takes a NUL-terminated path: an embedded NUL would silently name
    // another file, so such a path is refused as a failed load.
    if (path.find('\0') != std::string::npos) {
        // The core is not called on this path, so the message has to be recorded by hand. Without
        // it get_last_error() would return whatever an earlier refusal left, or nothing, for this
        // failed load.
        corvel_record_load_error("OSDI: path contains a NUL character");
        return ModelMetadata{};
    }
    // For an empty vector data() may or may not be null, so the empty case is spelled out. The
    // core then gets null arrays together with a count of 0.
    const char* const* names_arg = names.empty() ? nullptr : names.data();
    const double* values_arg = values.empty() ? nullptr : values.data();
    // A stated version without a model name goes to the entry point that takes the version as it
    // is. That includes a stated 0, which therefore arrives there as a number and is not read as a
    // request to detect the version. A missing version or a given model name carries on to the
    // full entry point below.
    if (version && !model) {
        return load_osdi_library_with_simparams(path.c_str(), *version, temperature, analysis,
                                                names_arg, values_arg, names.size());
    }
    // The model name is passed NUL-terminated as well, so "a\0b" would select a model called "a".
    // It is refused as a failed load, like a bad path, and not raised like a bad simulator
    // parameter name.
    if (model && model->find('\0') != std::string::npos) {
        corvel_record_load_error("OSDI: model name contains a NUL character");
        return ModelMetadata{};
    }
    // The full entry point reads code 0 as "from the library"; a stated 0
    // stays an unknown version.
    if (version && *version == CORVEL_OSDI_VERSION_FROM_LIBRARY) {
        corvel_record_load_error("OSDI: unknown version 0");
        return ModelMetadata{};
    }
    // A missing version becomes the sentinel code and a missing model name becomes null, which is
    // how this entry point is told to detect the version and to take the first model. c_str()
    // remains valid for the call, since both strings belong to the caller.
    return load_osdi_library_model(path.c_str(), version.value_or(CORVEL_OSDI_VERSION_FROM_LIBRARY),
                                   model ? model->c_str() : nullptr, temperature, analysis,
                                   names_arg, values_arg, names.size());
}

// A list of texts fetched one index at a time.
template <typename Length, typename Fill>
std::vector<nb::str> fetch_texts(size_t count, Length length, Fill fill) {
    std::vector<nb::str> texts;
    texts.reserve(count);
    // An empty text still takes its place in the list, so index k of the result is always item k
    // of the model and lists fetched separately can be matched by position. A single text that
    // isn't valid UTF-8 raises, and then no list is returned at all.
    for (size_t idx = 0; idx < count; ++idx) {
        // The lambdas capture the loop index by reference, which is fine because fetch_text calls
        // them and is done with them before the next iteration. Both must use the same idx, so
        // that the buffer fits the text written into it.
        texts.push_back(fetch_text([&] { return length(idx); },
                                   [&](uint8_t* out, size_t) { fill(idx, out); }));
    }
    return texts;
}

// The C interface's named values and the output sets.
void bind_constants(nb::module_& m) {
    // The C interface's named values (corvel_constants.h), each under its
    // name without the CORVEL_ prefix.
#define CORVEL_EXPORT_CONSTANT(name) m.attr(#name) = CORVEL_##name
    // The macro builds the attribute name from its argument as written and the value by pasting
    // the prefix on: LIMIT_OFF becomes the attribute "LIMIT_OFF" holding CORVEL_LIMIT_OFF. A
    // constant missing from the C header thus fails to compile and cannot end up with a stale
    // number.
    CORVEL_EXPORT_CONSTANT(LIMIT_OFF);
    CORVEL_EXPORT_CONSTANT(LIMIT_ON);
    CORVEL_EXPORT_CONSTANT(LIMIT_FIRST);
    CORVEL_EXPORT_CONSTANT(EVAL_LIM);
    CORVEL_EXPORT_CONSTANT(EVAL_FATAL);
    CORVEL_EXPORT_CONSTANT(EVAL_FINISH);
    CORVEL_EXPORT_CONSTANT(EVAL_STOP);
    CORVEL_EXPORT_CONSTANT(EVAL_SETUP_ERROR);
    // get_param_flags returns the flags words undecoded, so Python needs the two masks along with
    // the values to compare against: flags & PARAM_TYPE_MASK is tested against the TYPE constants
    // and flags & PARAM_KIND_MASK against the KIND ones.
    CORVEL_EXPORT_CONSTANT(PARAM_TYPE_MASK);
    CORVEL_EXPORT_CONSTANT(PARAM_TYPE_REAL);
    CORVEL_EXPORT_CONSTANT(PARAM_TYPE_INT);
    CORVEL_EXPORT_CONSTANT(PARAM_TYPE_STR);
    CORVEL_EXPORT_CONSTANT(PARAM_KIND_MASK);
    CORVEL_EXPORT_CONSTANT(PARAM_KIND_MODEL);
    CORVEL_EXPORT_CONSTANT(PARAM_KIND_INST);
    CORVEL_EXPORT_CONSTANT(PARAM_KIND_OPVAR);
    // The output sets' numbers, from the one list of them.
#define CORVEL_EXPORT_OUTPUT_SET(NAME, name) \
    m.attr("OUTPUTS_" #NAME) = static_cast<uint32_t>(CORVEL_OUTPUTS_##NAME);
    // Expands the macro once for each entry of the list, so an output set added there appears in
    // Python without an edit here. The semicolon is part of the macro, which is why this line has
    // none. The cast makes each value a plain Python int.
    CORVEL_OUTPUT_SETS(CORVEL_EXPORT_OUTPUT_SET)
#undef CORVEL_EXPORT_OUTPUT_SET

    m.def("output_sets", [] {
        // A Python dict keeps insertion order, so the order of the result is simply that of the
        // C++ list. Each value is cast to an integer so that it compares equal to the matching
        // OUTPUTS_ constant.
        nb::dict sets;
        for (const corvel::OutputSetEntry& entry : corvel::output_sets()) {
            sets[entry.name] = static_cast<uint32_t>(entry.kind);
        }
        return sets;
    }, nb::sig("def output_sets() -> dict[str, int]"),
    "Every output set an evaluation can compute, by name (\"dense\", \"opvar\", ...), with its\n"
    "number (OUTPUTS_DENSE, ...), in number order: the names the targets' ``outputs`` use.");
}

// Where C callers find the headers and the library exporting them.
void bind_c_headers(nb::module_& m) {
#undef CORVEL_EXPORT_CONSTANT

    // For C callers: the installed header and the library that exports it.
    m.def("get_include", [] {
        // The imports run when the function is called and not while the extension is being
        // initialised. By then the corvel module is complete and its __file__ and __path__ can be
        // read.
        nb::module_ path = nb::module_::import_("os.path");
        nb::module_ self = nb::module_::import_("corvel");
        // Beside the extension, else in one of the package's directories (an
        // editable install keeps its build apart from the package's files).
        nb::list places;
        // The order of `places` is the order of preference, as the loop below returns at the first
        // match. The directory of __file__ may turn up again in __path__; that only repeats a test
        // that has already failed.
        places.append(path.attr("dirname")(self.attr("__file__")));
        for (nb::handle place : self.attr("__path__")) places.append(place);
        for (nb::handle place : places) {
            nb::object include = path.attr("join")(place, "include");
            // Looks for the header itself and not just for the directory, so an "include"
            // directory without corvel.h is passed over and the search goes on. The caller gets
            // the directory, ready for use with -I, not the path of the header.
            if (nb::cast<bool>(path.attr("isfile")(path.attr("join")(include, "corvel.h")))) {
                return nb::cast<std::string>(include);
            }
        }
        // nanobind has no ready-made C++ exception for FileNotFoundError, so the error is set
        // through the C API first and python_error then picks it up. In the reverse order there
        // would be no pending exception for it to take.
        PyErr_SetString(PyExc_FileNotFoundError, "corvel: the package holds no include/corvel.h");
        throw nb::python_error();
    }, nb::sig("def get_include() -> str"),
    "The directory holding the C interface's headers (corvel.h, corvel_constants.h),\n"
    "for a compiler's -I. Raises FileNotFoundError when the package has none.");
    m.def("get_library", [] {
        return nb::cast<std::string>(nb::module_::import_("corvel").attr("__file__"));
    }, nb::sig("def get_library() -> str"),
    "The path of the shared library that exports every function of corvel.h: the\n"
    "extension module itself (the package ships no separate core library), so a C\n"
    "program linked against it shares the models, handles and plans Python loads.");
}

// Loading models, their metadata, the last refusal and the model report.
void bind_loading(nb::module_& m) {
    // The class is registered before load_osdi_library, which returns it, so that the function's
    // generated signature can show the Python name. The fields are read-only: the object is a
    // record of how a load went, and assigning to one raises AttributeError.
    nb::class_<ModelMetadata>(m, "ModelMetadata")
        .def_ro("model_id", &ModelMetadata::model_id)
        .def_ro("num_pins", &ModelMetadata::num_pins)
        .def_ro("num_nodes", &ModelMetadata::num_nodes)
        .def_ro("num_params", &ModelMetadata::num_params)
        .def_ro("num_states", &ModelMetadata::num_states)
        .def_ro("osdi_version", &ModelMetadata::osdi_version)
        .def_ro("success", &ModelMetadata::success);

    // Leaving `version` out means 4, not detection: only an explicit None reaches load_library as
    // an empty optional, which .none() permits. The default for simparams is converted to a Python
    // object once, at registration; each call then builds its own C++ map from it.
    m.def("load_osdi_library", &load_library, nb::arg("path"), nb::arg("version").none() = 4u,
          nb::arg("temperature") = 300.0, nb::arg("analysis") = 1u,
          nb::arg("simparams") = std::map<std::string, double>{},
          nb::arg("model").none() = nb::none(),
          "Loads one model of an OSDI shared library.\n"
          "\n"
          ":param path: the library file.\n"
          ":param version: the OSDI version it was built for (3 or 4); None reads it from the library.\n"
          ":param temperature: the load temperature in kelvin, finite and > 0.\n"
          ":param analysis: 0 DC, 1 AC, 2 transient.\n"
          ":param simparams: simulator parameters by name (finite values), e.g. ``{\"gmin\": 1e-12}``.\n"
          ":param model: the descriptor's name in a library of several models; None takes the first.\n"
          ":returns: a ModelMetadata (model_id, num_pins, num_nodes, num_params, num_states,\n"
          "    osdi_version, success); ``success`` False and every field 0 when the load was\n"
          "    refused, get_last_error() saying why.\n"
          ":raises ValueError: a simulator parameter name that is empty or holds a NUL.\n"
          ":raises TypeError: arguments of the wrong type (a negative version, say).");

    m.def(
        "dump_model_info",
        [](uint32_t model_id) {
            // The core writes the report straight to file descriptor 1; flush
            // C stdio first so that earlier output keeps its place before it.
            std::fflush(stdout);
            dump_model_info(model_id);
        },
        nb::arg("model_id"),
          "Prints a structural report of a model to standard output.\n"
          "\n"
          ":param model_id: a loaded model's id (an unknown one prints one line on standard error).");

    m.def("get_last_error", [] {
        // One C function serves both steps: with a null buffer and size 0 it only reports the
        // length, and with a buffer it copies the text. It takes the buffer size as well, so the
        // second lambda passes it on. Both steps run in one call on one thread, which matters
        // because the message is kept per thread.
        return fetch_text([] { return get_last_osdi_error(nullptr, 0); },
                          [](uint8_t* out, size_t size) { get_last_osdi_error(out, size); });
    },
          "This thread's last refusal message (a failed load or any refused call).\n"
          "\n"
          ":returns: the text (str), empty when there was none.");
}

// The evaluation targets: a capsule function per target, the table's description, extents.
void bind_targets(nb::module_& m) {
    // One capsule function per evaluation target, then the whole table:
    // eval_targets() describes every target, registrations() gives every
    // capsule by name.
    for (const EvalTarget& target : eval_targets()) {
        // The capture copies the handler's pointer, so the registered function holds nothing that
        // belongs to the loop. Adding a row to the table is enough to give Python another capsule
        // function; there is no second list to update here.
        m.def(target.name, [handler = target.handler] { return handler_capsule(handler); },
              "The capsule of this evaluation target's XLA FFI handler (one row of\n"
              "eval_targets(): its operands, results and options there), for\n"
              "jax.ffi.register_ffi_target(name, capsule, platform=\"cpu\").\n\n"
              ":returns: a PyCapsule named xla._CUSTOM_CALL_TARGET.");
    }

    // Python's EvalTarget is the C++ TargetDescription; the table's own EvalTarget, with its raw
    // handler pointer, is not exposed. The four strings are plain read-only fields, while the
    // vectors go through getters that build tuples, so changing what a getter returns is
    // impossible and could not affect the object anyway.
    nb::class_<TargetDescription>(m, "EvalTarget")
        .def_ro("name", &TargetDescription::name)
        .def_ro("symbol", &TargetDescription::symbol)
        .def_ro("ids", &TargetDescription::ids)
        .def_ro("outputs", &TargetDescription::outputs)
        .def_prop_ro(
            "operands", [](const TargetDescription& t) { return nb::tuple(nb::cast(t.operands)); },
            nb::sig("def operands(self) -> tuple[str, ...]"))
        .def_prop_ro("results", [](const TargetDescription& t) {
            // nanobind would turn the vectors into lists by itself. Building the tuples by hand
            // makes the value immutable at every level: a result with extents D and N becomes
            // (name, dtype, ("D", "N")), and a scalar has () as its extents.
            nb::list results;
            for (const auto& [name, dtype, extents] : t.results) {
                results.append(nb::make_tuple(name, dtype, nb::tuple(nb::cast(extents))));
            }
            return nb::tuple(results);
        }, nb::sig("def results(self) -> tuple[tuple[str, str, tuple[str, ...]], ...]"))
        .def_prop_ro("options", [](const TargetDescription& t) {
            nb::list options;
            for (const OptionDescription& o : t.options) {
                nb::list results;
                for (const auto& [name, dtype, extents] : o.results) {
                    results.append(nb::make_tuple(name, dtype, nb::tuple(nb::cast(extents))));
                }
                // Each option becomes a triple of its attribute name, the operands it appends and
                // the results it appends. An option that appends nothing still appears, with two
                // empty tuples, because its attribute can be set all the same.
                options.append(nb::make_tuple(o.name, nb::tuple(nb::cast(o.operands)), nb::tuple(results)));
            }
            return nb::tuple(options);
        }, nb::sig("def options(self) -> tuple[tuple[str, tuple[str, ...], tuple[tuple[str, str, tuple[str, ...]], ...]], ...]"))
        .def("__repr__", [](const TargetDescription& t) {
            return "EvalTarget(" + t.name + ", " + t.symbol + ", ids=" + t.ids + ", outputs=" + t.outputs + ")";
        });

    m.def("eval_targets", [] {
        nb::list targets;
        // The descriptions are worked out anew at each call and follow the order of the C++ table,
        // so they line up with the capsule functions and with registrations(), which walk the same
        // table and use the same names.
        for (const EvalTarget& target : eval_targets()) targets.append(describe(target));
        return nb::tuple(targets);
    }, nb::sig("def eval_targets() -> tuple[EvalTarget, ...]"),
          "Every evaluation target of the extension, one EvalTarget each.\n"
          "\n"
          ":returns: a tuple of EvalTarget: name (the capsule function), symbol (the exported\n"
          "    handler), ids (\"model\" or \"handle\"), outputs (an output_sets() name), operands and\n"
          "    results in call order (results as (name, dtype, extents) triples), options.");

    // How each extent of the table is sized: (extent, operand, axis) for an
    // axis of an operand, (extent, None, None) for a count of the model,
    // which model_extent() gives.
    m.def("extent_sizing", [] {
        namespace t = corvel::targets;
        nb::list sizing;
        for (const t::ExtentSizing& e : t::extent_sizing()) {
            // `operand` and `axis` mean something only for an extent read off an operand. For one
            // sized by the model they are replaced by None, so that a host can tell the two cases
            // apart by testing the second item.
            if (e.by == t::SizedBy::kModel) {
                sizing.append(nb::make_tuple(t::extent_name(e.extent), nb::none(), nb::none()));
            } else {
                sizing.append(nb::make_tuple(t::extent_name(e.extent), t::role_name(e.operand), e.axis));
            }
        }
        return nb::tuple(sizing);
    }, nb::sig("def extent_sizing() -> tuple[tuple[str, str | None, int | None], ...]"),
          "How each extent of the targets' shapes is sized, in the order calls resolve them.\n"
          "\n"
          ":returns: a tuple of (extent, operand, axis): the extent is axis ``axis`` of operand\n"
          "    ``operand``, or (extent, None, None) for a count of the model (model_extent).");

    m.def("model_extent", [](uint32_t model_id, const std::string& extent) {
        namespace t = corvel::targets;
        for (const t::ExtentSizing& e : t::extent_sizing()) {
            // The test on `by` comes along with the name, so an extent that is sized by an operand
            // falls through to the error below just like an unknown name, even though
            // extent_sizing() lists it.
            if (e.by == t::SizedBy::kModel && extent == t::extent_name(e.extent)) {
                return t::model_extent(e.extent, model_id);
            }
        }
        // The exception copies the text when it is built, so pointing it at a temporary string is
        // fine.
        throw nb::value_error(("no extent sized by the model is named '" + extent + "'").c_str());
    }, nb::arg("model_id"), nb::arg("extent"),
          "An extent a model sizes (resist_pairs, react_pairs, noise_sources).\n"
          "\n"
          ":param model_id: a loaded model's id (0 for an unknown id).\n"
          ":param extent: the extent's name, one extent_sizing() gives with operand None.\n"
          ":returns: the size (int).\n"
          ":raises ValueError: an extent not sized by the model.");

    m.def("registrations", [] {
        nb::dict capsules;
        for (const EvalTarget& target : eval_targets()) {
            // The key is the capsule function's name, not the exported symbol, so the entry under
            // a key wraps the same handler as calling the module function of that name does.
            capsules[target.name] = handler_capsule(target.handler);
        }
        return capsules;
    }, nb::sig("def registrations() -> dict[str, CapsuleType]"),
          "Every evaluation target's capsule, by capsule function name, for\n"
          "``jax.ffi.register_ffi_target(name, capsule, platform=\"cpu\")``.\n"
          "\n"
          ":returns: dict name -> PyCapsule.");
}

// Batch handles: setup, queries, freeing.
void bind_handles(nb::module_& m) {
    m.def(
        "osdi_setup_batch",
        [](uint32_t model_id, uint64_t num_devices, uint64_t num_params, uint64_t params_addr,
           uint64_t temperatures_addr, uint64_t num_temperatures) {
            // The arrays arrive as bare integer addresses, so nanobind can check neither their
            // element type nor their extent. The caller has to make sure they match num_devices,
            // num_params and num_temperatures, and has to hold the arrays at least until this
            // returns. The default address 0 becomes a null pointer, which goes with a count of 0.
            return osdi_setup_batch_at_temperatures_ffi(
                model_id, num_devices, num_params, reinterpret_cast<const double*>(params_addr),
                reinterpret_cast<const double*>(temperatures_addr), num_temperatures);
        },
        nb::arg("model_id"), nb::arg("num_devices"), nb::arg("num_params"),
        nb::arg("params_addr"), nb::arg("temperatures_addr") = 0, nb::arg("num_temperatures") = 0,
          "Sets devices up once, as a batch handle (see batched_osdi_*_handle targets).\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":param num_devices: devices D.\n"
          ":param num_params: parameter row width P (the model's num_params).\n"
          ":param params_addr: address of D x P float64, row-major, C-contiguous (NaN = default).\n"
          ":param temperatures_addr: address of num_temperatures float64 kelvin, 0 for none.\n"
          ":param num_temperatures: 0 (load temperature), 1 (every device) or D.\n"
          ":returns: the handle id (int), 0 when refused (get_last_error() says why).");

    m.def("osdi_free_handle", [](uint64_t handle_id) { osdi_free_handle_ffi(handle_id); },
          nb::arg("handle_id"),
          "Frees a batch handle; calls still using it keep it until they end.\n"
          "\n"
          ":param handle_id: the handle (an unknown id is ignored).");

    m.def("osdi_handle_num_devices",
          [](uint64_t handle_id) -> uint64_t { return osdi_handle_num_devices(handle_id); },
          nb::arg("handle_id"),
          "The device count of a batch handle.\n"
          "\n"
          ":param handle_id: the handle.\n"
          ":returns: its devices (int), 0 for an unknown handle.");

    m.def(
        "osdi_handle_setup_errors",
        [](uint64_t handle_id) {
            // device index, parameter id, error code
            std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> errors;
            const size_t count = osdi_handle_setup_errors_len(handle_id);
            if (count == 0) return errors;
            // Each error takes three consecutive uint64 values, in the order device, parameter id,
            // code. Two errors need 6 values, and the second is read from raw[3], raw[4] and
            // raw[5].
            std::vector<uint64_t> raw(3 * count, 0);
            osdi_handle_setup_errors_ffi(handle_id, raw.data());
            errors.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                errors.emplace_back(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]);
            }
            return errors;
        },
        nb::arg("handle_id"),
          "The errors the model reported while a handle's devices were set up.\n"
          "\n"
          ":param handle_id: the handle.\n"
          ":returns: list of (device, parameter id, code) int triples in device order\n"
          "    (code 1: parameter out of bounds); empty for an unknown handle.");

    // Compact evaluation.
    m.def("osdi_handle_node_mapping", &handle_node_mapping, nb::arg("handle_id"),
          "A batch handle's node mapping, fixed at setup: node k's representative,\n"
          "num_nodes for ground.\n"
          "\n"
          ":param handle_id: the handle.\n"
          ":returns: numpy int32 array (devices, nodes); shape (0, 0) for an unknown handle.");
    m.def("osdi_handle_model_id",
          [](uint64_t handle_id) -> uint32_t { return osdi_handle_model_id(handle_id); },
          nb::arg("handle_id"),
          "The model a batch handle's devices belong to.\n"
          "\n"
          ":param handle_id: the handle.\n"
          ":returns: the model id (int), 0 for an unknown handle.");
}

// A model's structure and names: parameters, nodes, Jacobian pairs, noise sources, opvars.
void bind_queries(nb::module_& m) {
    m.def(
        "get_resistive_mask",
        [](uint32_t model_id) {
            const std::vector<uint8_t> raw =
                fetch_elements(model_id, &get_resistive_mask_len, &get_resistive_mask_ffi);
            // The core gives one byte per Jacobian entry. Returned as they are, the bytes would
            // reach Python as ints; vector<bool> makes a list of True and False, and any nonzero
            // byte counts as True.
            std::vector<bool> mask;
            mask.reserve(raw.size());
            for (uint8_t byte : raw) mask.push_back(byte != 0);
            return mask;
        },
        nb::arg("model_id"),
          "Which Jacobian entries of the model are resistive.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of bool, one per Jacobian entry; empty for an unknown model.");

    m.def(
        "get_resist_jac_pairs",
        [](uint32_t model_id) {
            return fetch_pairs(model_id, &get_resist_jac_pairs_len, &get_resist_jac_pairs_ffi);
        },
        nb::arg("model_id"),
          "The model's resistive Jacobian entries as (row node, column node) pairs,\n"
          "in the order compact results hold them.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of (int, int); empty for an unknown model.");

    m.def(
        "get_react_jac_pairs",
        [](uint32_t model_id) {
            return fetch_pairs(model_id, &get_react_jac_pairs_len, &get_react_jac_pairs_ffi);
        },
        nb::arg("model_id"),
          "The model's reactive Jacobian entries as (row node, column node) pairs,\n"
          "in the order compact results hold them.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of (int, int); empty for an unknown model.");

    m.def(
        "get_collapsible_pairs",
        [](uint32_t model_id) {
            return fetch_pairs(model_id, &get_collapsible_pairs_len, &get_collapsible_pairs_ffi);
        },
        nb::arg("model_id"),
          "The node pairs the model may collapse into one; -1 stands for ground.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of (int, int); empty for an unknown model.");

    m.def(
        "get_param_flags",
        [](uint32_t model_id) {
            return fetch_elements(model_id, &get_param_flags_len, &get_param_flags_ffi);
        },
        nb::arg("model_id"),
          "Each parameter's flags word: type (flags & PARAM_TYPE_MASK: PARAM_TYPE_REAL,\n"
          "_INT, _STR) and kind (flags & PARAM_KIND_MASK: PARAM_KIND_MODEL, _INST, _OPVAR).\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of int, index k for OSDI parameter id k; empty for an unknown model.");

    m.def("get_param_name", &param_name, nb::arg("model_id"), nb::arg("idx"),
          "A parameter's name.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":param idx: the OSDI parameter id.\n"
          ":returns: the name (str), empty for an unknown model or id.\n"
          ":raises UnicodeDecodeError: a name that is not UTF-8.");

    m.def(
        "get_param_names",
        [](uint32_t model_id) {
            // The number of parameters is taken from the length of the flags list, so
            // get_param_names and get_param_flags return lists of the same length for one model
            // and can be read side by side by index.
            const size_t count = get_param_flags_len(model_id);
            std::vector<nb::str> names;
            names.reserve(count);
            for (size_t idx = 0; idx < count; ++idx) names.push_back(param_name(model_id, idx));
            return names;
        },
        nb::arg("model_id"),
          "Every parameter's name, index k for OSDI parameter id k.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of str; empty for an unknown model.");

    m.def(
        "get_model_name",
        [](uint32_t model_id) {
            return fetch_text([&] { return get_model_name_len(model_id); },
                              [&](uint8_t* out, size_t) { get_model_name_ffi(model_id, out); });
        },
        nb::arg("model_id"),
          "The model's name.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: str, empty for an unknown model.");

    m.def(
        "get_node_names",
        [](uint32_t model_id) {
            // The node count bounds the indices used below. An unknown model gives 0, so the loop
            // does not run and no name is requested for it.
            const size_t count = osdi_model_num_nodes(model_id);
            std::vector<nb::str> names;
            names.reserve(count);
            for (size_t idx = 0; idx < count; ++idx) {
                names.push_back(
                    fetch_text([&] { return get_node_name_len(model_id, idx); },
                               [&](uint8_t* out, size_t) { get_node_name_ffi(model_id, idx, out); }));
            }
            return names;
        },
        nb::arg("model_id"),
          "The model's node names, terminals first (index k is OSDI node k).\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of str (num_nodes of them); empty for an unknown model.");

    m.def(
        "get_param_aliases",
        [](uint32_t model_id, uint64_t idx) {
            // `idx` stays fixed on the parameter while k runs over its aliases, so both lambdas
            // have to pass the two indices in the same order. Capturing by reference is enough,
            // since fetch_texts finishes before these arguments go out of scope.
            return fetch_texts(
                get_param_num_aliases(model_id, idx),
                [&](size_t k) { return get_param_alias_len(model_id, idx, k); },
                [&](size_t k, uint8_t* out) { get_param_alias_ffi(model_id, idx, k, out); });
        },
        nb::arg("model_id"), nb::arg("idx"),
          "The other names a parameter answers to.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":param idx: the OSDI parameter id.\n"
          ":returns: list of str; empty when it has none.");

    m.def(
        "get_param_units",
        [](uint32_t model_id, uint64_t idx) {
            return fetch_text([&] { return get_param_units_len(model_id, idx); },
                              [&](uint8_t* out, size_t) { get_param_units_ffi(model_id, idx, out); });
        },
        nb::arg("model_id"), nb::arg("idx"),
          "A parameter's units.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":param idx: the OSDI parameter id.\n"
          ":returns: str, empty when the model gives none.");

    m.def(
        "get_param_description",
        [](uint32_t model_id, uint64_t idx) {
            return fetch_text(
                [&] { return get_param_description_len(model_id, idx); },
                [&](uint8_t* out, size_t) { get_param_description_ffi(model_id, idx, out); });
        },
        nb::arg("model_id"), nb::arg("idx"),
          "A parameter's description.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":param idx: the OSDI parameter id.\n"
          ":returns: str, empty when the model gives none.");

    m.def(
        "get_param_defaults",
        [](uint32_t model_id) {
            return fetch_elements(model_id, &get_param_defaults_len, &get_param_defaults_ffi);
        },
        nb::arg("model_id"),
          "The value each parameter takes when not given, read back from one\n"
          "model and one instance set up from nothing at the load temperature.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of float, one per parameter id: NaN for a string parameter or one the\n"
          "    model does not give; empty for an unknown model (a line on standard error).");

    m.def(
        "get_noise_source_names",
        [](uint32_t model_id) {
            // The count comes from the model and not from the pairs list, which has a length
            // function of its own. Index k means the same source here and in
            // get_noise_source_pairs.
            return fetch_texts(
                osdi_model_num_noise_sources(model_id),
                [&](size_t k) { return get_noise_source_name_len(model_id, k); },
                [&](size_t k, uint8_t* out) { get_noise_source_name_ffi(model_id, k, out); });
        },
        nb::arg("model_id"),
          "The model's noise sources, index k the k-th entry of a noise\n"
          "evaluation's last axis.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of str; empty for a model without noise sources or an unknown one.");

    m.def(
        "get_noise_source_pairs",
        [](uint32_t model_id) {
            return fetch_pairs(model_id, &get_noise_source_pairs_len, &get_noise_source_pairs_ffi);
        },
        nb::arg("model_id"),
          "The nodes each noise source's current flows between; -1 is ground.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of (int, int), one per noise source.");

    m.def(
        "get_opvar_names",
        [](uint32_t model_id) {
            // k starts at 0 with the first operating-point variable and is not an OSDI id: in a
            // model with 10 parameters, k = 2 is the variable with id 12. The units and
            // descriptions below count in the same way.
            return fetch_texts(
                osdi_model_num_opvars(model_id),
                [&](size_t k) { return get_opvar_name_len(model_id, k); },
                [&](size_t k, uint8_t* out) { get_opvar_name_ffi(model_id, k, out); });
        },
        nb::arg("model_id"),
          "The model's operating-point variables, index k the k-th one (OSDI id\n"
          "num_params + k), as the opvar targets' ``opvar_ids`` operand counts them.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of str; empty for an unknown model.");

    m.def(
        "get_opvar_units",
        [](uint32_t model_id) {
            // The number of texts is the number of variables, not the number that have units, so a
            // missing unit leaves "" in its place and the list stays aligned with get_opvar_names.
            return fetch_texts(
                osdi_model_num_opvars(model_id),
                [&](size_t k) { return get_opvar_units_len(model_id, k); },
                [&](size_t k, uint8_t* out) { get_opvar_units_ffi(model_id, k, out); });
        },
        nb::arg("model_id"),
          "Each operating-point variable's units.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of str, one per variable (empty text where the model gives none).");

    m.def(
        "get_opvar_descriptions",
        [](uint32_t model_id) {
            return fetch_texts(
                osdi_model_num_opvars(model_id),
                [&](size_t k) { return get_opvar_description_len(model_id, k); },
                [&](size_t k, uint8_t* out) { get_opvar_description_ffi(model_id, k, out); });
        },
        nb::arg("model_id"),
          "Each operating-point variable's description.\n"
          "\n"
          ":param model_id: a loaded model's id.\n"
          ":returns: list of str, one per variable (empty text where the model gives none).");
}

// Lockstep LU plans; their solves run as the custom call of lockstep_solve_target().
void bind_lockstep(nb::module_& m) {
    // Lockstep LU plans; their solves run as the custom call of
    // lockstep_solve_target() (corvel.jax.LockstepLU).
    using Indices = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    // The Indices type asks for one-dimensional, contiguous int64 data in CPU memory. nanobind
    // settles that before the body runs, so data() and size() describe a dense vector that can be
    // handed to the core without looking at strides.
    m.def(
        "lockstep_plan",
        [](uint64_t size, Indices rows, Indices cols, Indices pivot_rows, Indices pivot_cols) {
            // The core is told one entry count, rows.size(), and one order, `size`, but gets four
            // pointers. This test is what ties the other lengths to them: with size 3 and 7 rows
            // there must be 7 columns and 3 pivots in each order, or the core would read past the
            // end of the shorter array.
            if (rows.size() != cols.size() || pivot_rows.size() != size || pivot_cols.size() != size) {
                throw nb::value_error("rows and cols must have one length, the pivot orders `size` each");
            }
            uint64_t plan_id = 0;
            corvel::Status status = corvel::create_lockstep_plan(
                size, rows.size(), rows.data(), cols.data(), pivot_rows.data(), pivot_cols.data(), plan_id);
            // A refused plan raises, with the core's own message, whereas osdi_setup_batch returns
            // 0 and leaves the reason to get_last_error(). Callers of this function therefore
            // don't need to test the id.
            if (!status.ok()) throw nb::value_error(status.message.c_str());
            return plan_id;
        },
        nb::arg("size"), nb::arg("rows"), nb::arg("cols"), nb::arg("pivot_rows"), nb::arg("pivot_cols"),
        "The id of a lockstep LU plan: the factors' structure, fill included, of an n x n\n"
        "pattern eliminated in a fixed pivot order.\n\n"
        ":param size: n.\n"
        ":param rows: the entries' rows, int64 vector of nnz (an entry given twice is summed).\n"
        ":param cols: the entries' columns, int64 vector of nnz.\n"
        ":param pivot_rows: step k's pivot row, a permutation of 0..n-1 (int64, n).\n"
        ":param pivot_cols: step k's pivot column, a permutation of 0..n-1 (int64, n).\n"
        ":returns: the plan id (int).\n"
        ":raises ValueError: lengths that disagree, an index outside the matrix, an empty row\n"
        "    or column, orders that are not permutations or a structurally zero pivot.");
    m.def("lockstep_free", [](uint64_t plan_id) { corvel_lockstep_free(plan_id); }, nb::arg("plan_id"),
          "Frees a lockstep LU plan (solves still running keep it until they end).\n\n"
          ":param plan_id: the plan (an unknown id is ignored).");
    m.def("lockstep_num_entries", [](uint64_t plan_id) { return corvel_lockstep_num_entries(plan_id); },
          nb::arg("plan_id"),
          "The entries of a plan's factors, fill included.\n\n"
          ":param plan_id: the plan.\n"
          ":returns: the count (int), 0 for an unknown id.");
    // The handler is named directly and not looked up in the table of evaluation targets, so a
    // host registers this capsule on its own. It has the same capsule name and lifetime rules as
    // the others.
    m.def("lockstep_solve_target", [] { return handler_capsule(CorvelLockstepSolveCpu); },
          "The capsule of the lockstep LU's XLA FFI handler.");
}

}  // namespace

// The name given here becomes part of the init function that Python looks up when it loads the
// extension, so it has to match the module name in the library's file name; otherwise the import
// fails.
NB_MODULE(corvel, m) {
    m.doc() = "OSDI Batched Evaluator for JAX";
    m.attr("__version__") = CORVEL_VERSION;
    // Each group registers the classes that its own functions return, and none relies on a class
    // from another group, so the calls may be reordered. Inside a group the class comes first.
    bind_constants(m);
    bind_c_headers(m);
    bind_loading(m);
    bind_targets(m);
    bind_handles(m);
    bind_queries(m);
    bind_lockstep(m);
}
