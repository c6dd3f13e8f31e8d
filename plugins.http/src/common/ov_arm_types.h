// What the ARM binding relies on of the ARM 4.0 programming interface: the
// types, constants and entry-point signatures of The Open Group's standard
// that the binding passes to the agent it loads.  Declared here, not taken
// from an agent, because the agent is chosen by the site at run time.
#pragma once

#include <cstdint>

extern "C" {

typedef int16_t arm_int16_t;
typedef int32_t arm_int32_t;
typedef int64_t arm_int64_t;
typedef char arm_char_t;
typedef arm_int32_t arm_boolean_t;
typedef arm_int32_t arm_error_t;
typedef arm_int32_t arm_charset_t;
typedef arm_int32_t arm_tran_status_t;
typedef arm_int16_t arm_correlator_length_t;
typedef arm_int64_t arm_app_start_handle_t;
typedef arm_int64_t arm_tran_start_handle_t;
typedef arm_int64_t arm_tran_block_handle_t;
typedef arm_int64_t arm_arrival_time_t;
typedef arm_int64_t arm_response_time_t;
typedef arm_int64_t arm_stop_time_t;

typedef union arm_id {
    uint8_t uint8[16];
    arm_int32_t int32[4];
    arm_int64_t int64[2];
} arm_id_t;

#define ARM_CORR_MAX_LENGTH 512
typedef struct arm_correlator {
    arm_char_t opaque[ARM_CORR_MAX_LENGTH];
} arm_correlator_t;

typedef arm_char_t arm_message_buffer_t[256];

typedef struct arm_subbuffer {
    arm_int32_t format;
} arm_subbuffer_t;

typedef struct arm_buffer4 {
    arm_int32_t count;
    arm_subbuffer_t** subbuffer_array;
} arm_buffer4_t;

typedef struct arm_property {
    const arm_char_t* name;
    const arm_char_t* value;
} arm_property_t;

#define ARM_SUBBUFFER_ARRIVAL_TIME 4
#define ARM_SUBBUFFER_APP_IDENTITY 102
#define ARM_SUBBUFFER_TRAN_IDENTITY 104
#define ARM_SUBBUFFER_TRAN_CONTEXT 105

typedef struct arm_subbuffer_arrival_time {
    arm_subbuffer_t header;
    arm_arrival_time_t opaque_time;
} arm_subbuffer_arrival_time_t;

typedef struct arm_subbuffer_app_identity {
    arm_subbuffer_t header;
    arm_int32_t identity_property_count;
    const arm_property_t* identity_property_array;
    arm_int32_t context_name_count;
    const arm_char_t** context_name_array;
} arm_subbuffer_app_identity_t;

typedef struct arm_subbuffer_tran_identity {
    arm_subbuffer_t header;
    arm_int32_t identity_property_count;
    const arm_property_t* identity_property_array;
    arm_int32_t context_name_count;
    const arm_char_t** context_name_array;
    const arm_char_t* uri;
} arm_subbuffer_tran_identity_t;

typedef struct arm_subbuffer_tran_context {
    arm_subbuffer_t header;
    arm_int32_t context_value_count;
    const arm_char_t** context_value_array;
    const arm_char_t* uri;
} arm_subbuffer_tran_context_t;

#define ARM_STATUS_GOOD 0
#define ARM_STATUS_ABORTED 1
#define ARM_STATUS_FAILED 2
#define ARM_STATUS_UNKNOWN 3

#define ARM_FLAG_BIND_THREAD 2

// Entry points, as function-pointer types of the binding.
using arm_register_application_fn = arm_error_t (*)(const arm_char_t*, const arm_id_t*, arm_int32_t,
                                                    const arm_buffer4_t*, arm_id_t*);
using arm_destroy_application_fn = arm_error_t (*)(const arm_id_t*, arm_int32_t, const arm_buffer4_t*);
using arm_start_application_fn = arm_error_t (*)(const arm_id_t*, const arm_char_t*, const arm_char_t*, arm_int32_t,
                                                 const arm_buffer4_t*, arm_app_start_handle_t*);
using arm_register_transaction_fn = arm_error_t (*)(const arm_id_t*, const arm_char_t*, const arm_id_t*, arm_int32_t,
                                                    const arm_buffer4_t*, arm_id_t*);
using arm_start_transaction_fn = arm_error_t (*)(arm_app_start_handle_t, const arm_id_t*, const arm_correlator_t*,
                                                 arm_int32_t, const arm_buffer4_t*, arm_tran_start_handle_t*,
                                                 arm_correlator_t*);
using arm_stop_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_tran_status_t, arm_int32_t,
                                                const arm_buffer4_t*);
using arm_update_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_discard_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_block_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*,
                                                 arm_tran_block_handle_t*);
using arm_unblock_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_tran_block_handle_t, arm_int32_t,
                                                   const arm_buffer4_t*);
using arm_bind_thread_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_unbind_thread_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_report_transaction_fn = arm_error_t (*)(arm_app_start_handle_t, const arm_id_t*, arm_tran_status_t,
                                                  arm_response_time_t, arm_stop_time_t, const arm_correlator_t*,
                                                  const arm_correlator_t*, arm_int32_t, const arm_buffer4_t*);
using arm_generate_correlator_fn = arm_error_t (*)(arm_app_start_handle_t, const arm_id_t*, const arm_correlator_t*,
                                                   arm_int32_t, const arm_buffer4_t*, arm_correlator_t*);
using arm_get_correlator_length_fn = arm_error_t (*)(const arm_correlator_t*, arm_correlator_length_t*);
using arm_get_correlator_flags_fn = arm_error_t (*)(const arm_correlator_t*, arm_int32_t, arm_boolean_t*);
using arm_get_arrival_time_fn = arm_error_t (*)(arm_arrival_time_t*);
using arm_get_error_message_fn = arm_error_t (*)(arm_charset_t, arm_error_t, arm_message_buffer_t);
using arm_is_charset_supported_fn = arm_error_t (*)(arm_charset_t, arm_boolean_t*);
}
