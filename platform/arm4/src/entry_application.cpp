// Registration of applications and transaction definitions, and the
// application instances.
#include <cstring>

#include "agent_state.h"

using namespace arm4;

namespace {

// A name the standard accepts: present, not empty, shorter than
// ARM_NAME_MAX_LENGTH.
arm_error_t checkName(const char* name) {
    // The pointer is tested before it is followed, and both cases give the same error.
    if (!name || !*name) return ARM_ERROR_NAME_MISSING;
    // strnlen stops at the limit, so a name without a terminator is not read beyond it. The
    // longest accepted name has ARM_NAME_MAX_LENGTH - 1 bytes.
    if (strnlen(name, ARM_NAME_MAX_LENGTH) >= ARM_NAME_MAX_LENGTH) return ARM_ERROR_NAME_TOO_LONG;
    return ARM_SUCCESS;
}

// pairs takes names and values as two lists, where equal positions belong together. The line is
// returned so that the caller can chain the next field.
JsonLine& identity(JsonLine& line, const std::vector<Property>& properties) {
    std::vector<std::string> names, values;
    for (const Property& p : properties) {
        names.push_back(p.name);
        values.push_back(p.value);
    }
    return line.pairs("identity", names, values);
}

// The application-identity sub-buffer, when there is one.
arm_error_t readAppIdentity(const arm_buffer4_t* buffer, AppDefinition& app) {
    // Must come first, because findSubbuffer follows the count and the pointers as they are.
    arm_error_t rc = checkBuffer(buffer);
    if (rc != ARM_SUCCESS) return rc;
    auto* sub = findSubbuffer<arm_subbuffer_app_identity_t>(buffer, ARM_SUBBUFFER_APP_IDENTITY);
    // The identity is optional: without it the call succeeds and leaves the properties and context
    // names empty.
    if (!sub) return ARM_SUCCESS;
    // The properties may already be filled in when the context names are refused; the caller then
    // drops the whole definition, so no half-read one is stored.
    if (!readProperties(sub->identity_property_count, sub->identity_property_array, app.identity) ||
        !readTexts(sub->context_name_count, sub->context_name_array, ARM_NAME_MAX_LENGTH, app.contextNames))
        return ARM_ERROR_BAD_BUFFER;
    return ARM_SUCCESS;
}

// Works like readAppIdentity, with a uri in addition. On an error tran may be partly filled and
// must not be stored.
arm_error_t readTranIdentity(const arm_buffer4_t* buffer, TranDefinition& tran) {
    arm_error_t rc = checkBuffer(buffer);
    if (rc != ARM_SUCCESS) return rc;
    auto* sub = findSubbuffer<arm_subbuffer_tran_identity_t>(buffer, ARM_SUBBUFFER_TRAN_IDENTITY);
    if (!sub) return ARM_SUCCESS;
    if (!readProperties(sub->identity_property_count, sub->identity_property_array, tran.identity) ||
        !readTexts(sub->context_name_count, sub->context_name_array, ARM_NAME_MAX_LENGTH, tran.contextNames))
        return ARM_ERROR_BAD_BUFFER;
    // A null uri leaves the text empty, which arm_register_transaction takes as having none to
    // record.
    if (sub->uri) tran.uri = sub->uri;
    return ARM_SUCCESS;
}

}  // namespace

ARM4_EXPORT arm_error_t arm_register_application(const arm_char_t* app_name, const arm_id_t* input_app_id,
                                                 arm_int32_t flags, const arm_buffer4_t* buffer4,
                                                 arm_id_t* output_app_id) {
    (void)flags;
    // The checks run in the order name, output pointer, buffer, and the first failure decides the
    // result. The definition is built in a local and stored last, so a refused call changes
    // neither the applications nor the caller's id.
    AgentState& state = agentState();
    // Held until the function returns, so emit still runs under it in the return statements below.
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("register_application");
    // The name goes into the record before it is judged, so that a refused call shows it too. One
    // that is too long is recorded as null instead of being read to its end.
    line.textOrNull("name",
                    app_name && strnlen(app_name, ARM_NAME_MAX_LENGTH) < ARM_NAME_MAX_LENGTH ? app_name : nullptr);
    arm_error_t rc = checkName(app_name);
    if (rc == ARM_SUCCESS && !output_app_id) rc = ARM_ERROR_NULL_ARGUMENT;
    AppDefinition app;
    if (rc == ARM_SUCCESS) rc = readAppIdentity(buffer4, app);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    app.name = app_name;
    // An id given by the caller wins. Otherwise it is derived from the name, so registering "shop"
    // twice without an id gives the same one both times.
    app.id = input_app_id ? *input_app_id : idForName("application", app.name);
    *output_app_id = app.id;
    line.text("app_id", idHex(app.id));
    identity(line, app.identity).list("context_names", app.contextNames);
    // Registering an id again replaces the earlier definition. The move empties app, so this must
    // follow the lines that record its fields.
    state.applications[keyOf(app.id)] = std::move(app);
    return emit(state, line, rc);
}

// Forgets the application with its transaction definitions and instances;
// transactions still running keep what they need and can still be stopped.
ARM4_EXPORT arm_error_t arm_destroy_application(const arm_id_t* app_id, arm_int32_t flags,
                                                const arm_buffer4_t* buffer4) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("destroy_application");
    // Tested before the id is read for the record, so this refusal is recorded without an app_id.
    if (!app_id) return emit(state, line, ARM_ERROR_NULL_ARGUMENT);
    line.text("app_id", idHex(*app_id));
    arm_error_t rc = checkBuffer(buffer4);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    auto app = state.applications.find(keyOf(*app_id));
    if (app == state.applications.end()) return emit(state, line, ARM_ERROR_UNKNOWN_APP_ID);
    // Must come before the erase, which ends the life of the name that app points to.
    line.text("name", app->second.name);
    state.applications.erase(app);
    // Definitions and instances refer to their application by id, not by pointer, so they are
    // found by comparing ids. Leaving them would keep handles and ids usable for an application
    // that is gone.
    std::erase_if(state.transactions, [&](const auto& t) { return keyOf(t.second.appId) == keyOf(*app_id); });
    std::erase_if(state.instances, [&](const auto& i) { return keyOf(i.second.appId) == keyOf(*app_id); });
    return emit(state, line, ARM_SUCCESS);
}

ARM4_EXPORT arm_error_t arm_start_application(const arm_id_t* app_id, const arm_char_t* app_group,
                                              const arm_char_t* app_instance, arm_int32_t flags,
                                              const arm_buffer4_t* buffer4, arm_app_start_handle_t* app_handle) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("start_application");
    if (!app_id || !app_handle) return emit(state, line, ARM_ERROR_NULL_ARGUMENT);
    line.text("app_id", idHex(*app_id));
    arm_error_t rc = checkBuffer(buffer4);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    // An instance can be started only for an application that is registered at this moment.
    if (!state.applications.count(keyOf(*app_id))) return emit(state, line, ARM_ERROR_UNKNOWN_APP_ID);
    // A null group or instance name is kept and recorded as an empty text.
    AppInstance instance{*app_id, app_group ? app_group : "", app_instance ? app_instance : ""};
    // Taken after the last check, so a refused call uses up no handle.
    arm_app_start_handle_t handle = state.newHandle();
    // Recorded before the move in the next statement, which takes the texts out of instance.
    line.number("app_handle", handle).text("group", instance.group).text("instance", instance.instance);
    state.instances[handle] = std::move(instance);
    *app_handle = handle;
    return emit(state, line, ARM_SUCCESS);
}

ARM4_EXPORT arm_error_t arm_stop_application(arm_app_start_handle_t app_handle, arm_int32_t flags,
                                             const arm_buffer4_t* buffer4) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("stop_application");
    line.number("app_handle", app_handle);
    arm_error_t rc = checkBuffer(buffer4);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    // erase gives the number of entries removed: 0 means that the handle was never given out for
    // an instance, or that its instance was stopped or destroyed earlier. Running transactions are
    // not touched.
    if (!state.instances.erase(app_handle)) return emit(state, line, ARM_ERROR_UNKNOWN_APP_HANDLE);
    return emit(state, line, ARM_SUCCESS);
}

ARM4_EXPORT arm_error_t arm_register_transaction(const arm_id_t* app_id, const arm_char_t* tran_name,
                                                 const arm_id_t* input_tran_id, arm_int32_t flags,
                                                 const arm_buffer4_t* buffer4, arm_id_t* output_tran_id) {
    (void)flags;
    AgentState& state = agentState();
    std::lock_guard<std::mutex> guard(state.mutex);
    JsonLine line = recordOf("register_transaction");
    // Both pointers are needed later without another test: app_id for the record and the lookup,
    // output_tran_id for the result.
    if (!app_id || !output_tran_id) return emit(state, line, ARM_ERROR_NULL_ARGUMENT);
    line.text("app_id", idHex(*app_id));
    arm_error_t rc = checkName(tran_name);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    // Added after checkName, so the record gets a name that is known to be present and to end
    // within the limit.
    line.text("name", tran_name);
    auto app = state.applications.find(keyOf(*app_id));
    // A definition needs a registered application; arm_destroy_application later finds it through
    // the appId stored below.
    if (app == state.applications.end()) return emit(state, line, ARM_ERROR_UNKNOWN_APP_ID);
    TranDefinition tran;
    rc = readTranIdentity(buffer4, tran);
    if (rc != ARM_SUCCESS) return emit(state, line, rc);
    tran.name = tran_name;
    tran.appId = *app_id;
    // The application's id is the scope of the derived id, so "checkout" under two applications is
    // hashed from two different texts, while repeating it under one application gives the same id
    // again.
    tran.id = input_tran_id ? *input_tran_id : idForName(idHex(*app_id), tran.name);
    *output_tran_id = tran.id;
    line.text("tran_id", idHex(tran.id));
    identity(line, tran.identity).list("context_names", tran.contextNames);
    if (!tran.uri.empty()) line.text("uri", tran.uri);
    // The key is the transaction id alone: registering an id again, even under another
    // application, replaces the earlier definition.
    state.transactions[keyOf(tran.id)] = std::move(tran);
    return emit(state, line, ARM_SUCCESS);
}
