/* The ARM 4.0 C interface as the plug-in's ARM binding uses it: the types,
 * constants, result codes and entry points of The Open Group's Application
 * Response Measurement standard.  The binding loads the agent a site names
 * at run time and calls these entry points through pointers of exactly
 * these types; an agent (platform/arm4 is one) builds against this header
 * and nothing else of the plug-in.  Plain C, so that an agent in C can
 * include it too. */
#ifndef OV_ARM_TYPES_H
#define OV_ARM_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t arm_int8_t;
typedef uint8_t arm_uint8_t;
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
typedef arm_int64_t arm_response_time_t; /* nanoseconds */
typedef arm_int64_t arm_stop_time_t;     /* milliseconds since the epoch, or ARM_USE_CURRENT_TIME */

/* Sixteen opaque bytes naming a registered application or transaction. */
typedef union arm_id {
    arm_uint8_t uint8[16];
    arm_int32_t int32[4];
    arm_int64_t int64[2];
} arm_id_t;

/* A correlator: its first two bytes hold its length in network byte order. */
#define ARM_CORR_MAX_LENGTH 512
typedef struct arm_correlator {
    arm_char_t opaque[ARM_CORR_MAX_LENGTH];
} arm_correlator_t;

#define ARM_MSG_BUFFER_LENGTH 256
typedef arm_char_t arm_message_buffer_t[ARM_MSG_BUFFER_LENGTH];

#define ARM_NAME_MAX_LENGTH 128 /* names, including the terminator */
#define ARM_PROPERTY_VALUE_MAX_LENGTH 256
#define ARM_PROPERTY_MAX_COUNT 20

/* Sub-buffers: optional data in a buffer4, told apart by their format. */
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

#define ARM_SUBBUFFER_USER 3
#define ARM_SUBBUFFER_ARRIVAL_TIME 4
#define ARM_SUBBUFFER_APP_IDENTITY 102
#define ARM_SUBBUFFER_APP_CONTEXT 103
#define ARM_SUBBUFFER_TRAN_IDENTITY 104
#define ARM_SUBBUFFER_TRAN_CONTEXT 105

typedef struct arm_subbuffer_user {
    arm_subbuffer_t header;
    const arm_char_t* name;
    arm_boolean_t id_valid;
    arm_id_t id;
} arm_subbuffer_user_t;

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

typedef struct arm_subbuffer_app_context {
    arm_subbuffer_t header;
    arm_int32_t context_value_count;
    const arm_char_t** context_value_array;
} arm_subbuffer_app_context_t;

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

/* Transaction status at stop. */
#define ARM_STATUS_GOOD 0
#define ARM_STATUS_ABORTED 1
#define ARM_STATUS_FAILED 2
#define ARM_STATUS_UNKNOWN 3

/* Flags. */
#define ARM_FLAG_NONE 0
#define ARM_FLAG_TRACE_REQUEST 1
#define ARM_FLAG_BIND_THREAD 2

/* Correlator flags asked with arm_get_correlator_flags. */
#define ARM_CORR_FLAGNUM_APP_TRACE 1
#define ARM_CORR_FLAGNUM_AGENT_TRACE 2

/* Character sets (IANA MIBenum numbers). */
#define ARM_CHARSET_ASCII 3
#define ARM_CHARSET_UTF8 106

#define ARM_USE_CURRENT_TIME ((arm_stop_time_t)-1)

/* Results: 0 success, negative an error (nothing was done), positive a
 * warning (done, with a remark). */
#define ARM_SUCCESS 0
#define ARM_ERROR_NULL_ARGUMENT (-101)
#define ARM_ERROR_NAME_MISSING (-102)
#define ARM_ERROR_NAME_TOO_LONG (-103)
#define ARM_ERROR_BAD_BUFFER (-104)
#define ARM_ERROR_UNKNOWN_APP_ID (-105)
#define ARM_ERROR_UNKNOWN_APP_HANDLE (-106)
#define ARM_ERROR_UNKNOWN_TRAN_ID (-107)
#define ARM_ERROR_UNKNOWN_TRAN_HANDLE (-108)
#define ARM_ERROR_UNKNOWN_BLOCK_HANDLE (-109)
#define ARM_ERROR_BAD_STATUS (-110)
#define ARM_ERROR_BAD_CORRELATOR (-111)
#define ARM_ERROR_TOO_MANY_VALUES (-112)
#define ARM_ERROR_UNSUPPORTED_CHARSET (-113)
#define ARM_ERROR_BAD_FLAG (-114)
#define ARM_ERROR_NO_MEMORY (-115)
#define ARM_WARNING_ALREADY_REGISTERED 101 /* same name again: the first id is given */
#define ARM_WARNING_VALUE_TOO_LONG 102     /* a context value was cut */

/* Entry points. */
arm_error_t arm_register_application(const arm_char_t* app_name, const arm_id_t* input_app_id, arm_int32_t flags,
                                     const arm_buffer4_t* buffer4, arm_id_t* output_app_id);
arm_error_t arm_destroy_application(const arm_id_t* app_id, arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_start_application(const arm_id_t* app_id, const arm_char_t* app_group, const arm_char_t* app_instance,
                                  arm_int32_t flags, const arm_buffer4_t* buffer4, arm_app_start_handle_t* app_handle);
arm_error_t arm_stop_application(arm_app_start_handle_t app_handle, arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_register_transaction(const arm_id_t* app_id, const arm_char_t* tran_name, const arm_id_t* input_tran_id,
                                     arm_int32_t flags, const arm_buffer4_t* buffer4, arm_id_t* output_tran_id);
arm_error_t arm_start_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                  const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                  const arm_buffer4_t* buffer4, arm_tran_start_handle_t* tran_handle,
                                  arm_correlator_t* current_correlator);
arm_error_t arm_stop_transaction(arm_tran_start_handle_t tran_handle, arm_tran_status_t tran_status, arm_int32_t flags,
                                 const arm_buffer4_t* buffer4);
arm_error_t arm_update_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                   const arm_buffer4_t* buffer4);
arm_error_t arm_discard_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags,
                                    const arm_buffer4_t* buffer4);
arm_error_t arm_block_transaction(arm_tran_start_handle_t tran_handle, arm_int32_t flags, const arm_buffer4_t* buffer4,
                                  arm_tran_block_handle_t* block_handle);
arm_error_t arm_unblock_transaction(arm_tran_start_handle_t tran_handle, arm_tran_block_handle_t block_handle,
                                    arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_bind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_unbind_thread(arm_tran_start_handle_t tran_handle, arm_int32_t flags, const arm_buffer4_t* buffer4);
arm_error_t arm_report_transaction(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                   arm_tran_status_t tran_status, arm_response_time_t response_time,
                                   arm_stop_time_t stop_time, const arm_correlator_t* parent_correlator,
                                   const arm_correlator_t* current_correlator, arm_int32_t flags,
                                   const arm_buffer4_t* buffer4);
arm_error_t arm_generate_correlator(arm_app_start_handle_t app_handle, const arm_id_t* tran_id,
                                    const arm_correlator_t* parent_correlator, arm_int32_t flags,
                                    const arm_buffer4_t* buffer4, arm_correlator_t* current_correlator);
arm_error_t arm_get_correlator_length(const arm_correlator_t* correlator, arm_correlator_length_t* length);
arm_error_t arm_get_correlator_flags(const arm_correlator_t* correlator, arm_int32_t corr_flag_num,
                                     arm_boolean_t* flag);
arm_error_t arm_get_arrival_time(arm_arrival_time_t* opaque_time);
arm_error_t arm_get_error_message(arm_charset_t charset, arm_error_t code, arm_message_buffer_t msg);
arm_error_t arm_is_charset_supported(arm_charset_t charset, arm_boolean_t* result);

#ifdef __cplusplus
}
#endif

#endif
