#include "bootstrap/unpacked_signal.h"

#include <stdint.h>
#include <stdlib.h>
#include <wchar.h>

#include "bootstrap/process_end.h"
#include "errors/fatal.h"
#include "errors/messages.h"
#include "paths/decimal_number.h"
#include "paths/environment.h"
#include "paths/nt_api.h"

static constexpr char unpacked_variable[] = "PELORA_ONEFILE_UNPACKED";
static constexpr unsigned handle_text_capacity = 24;

static HANDLE unpacked_event;

bool prepare_unpacked_signal() {
    // Inheritable, so the child finds it under the same value; manual reset,
    // so it stays set however often it is waited for.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    unpacked_event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    if (unpacked_event == nullptr) return false;
    // Decimal digits, written from the end.
    wchar_t text[handle_text_capacity];
    wchar_t* digit = text + handle_text_capacity - 1;
    *digit = L'\0';
    uintptr_t number = reinterpret_cast<uintptr_t>(unpacked_event);
    do {
        *--digit = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    } while (number != 0);
    // A child started without it would not wait for the files.
    return set_environment_variable(unpacked_variable, digit);
}

void forget_unpacked_signal_variable() { unset_environment_variable(unpacked_variable); }

bool signal_unpacked() { return unpacked_event != nullptr && SetEvent(unpacked_event) != FALSE; }

// The value as the parent writes it (digits, no sign, no leading zero) and,
// behind it, an event: anything else is not the parent's signal.
static HANDLE inherited_event(const wchar_t* value) {
    uint64_t number = 0;
    if (!read_decimal(value, UINTPTR_MAX, &number) || number == 0) return nullptr;
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
    alignas(8) unsigned char record[sizeof(object_type_record) + 64 * sizeof(wchar_t)];
    ULONG returned = 0;
    if (nt_failed(NtQueryObject(handle, object_type_information_class, record, sizeof record, &returned))) {
        return nullptr;
    }
    const counted_name& type = reinterpret_cast<const object_type_record*>(record)->type_name;
    static constexpr wchar_t event_type[] = L"Event";
    constexpr size_t event_type_length = sizeof event_type / sizeof event_type[0] - 1;
    if (type.units == nullptr || type.length_bytes != event_type_length * sizeof(wchar_t) ||
        wmemcmp(type.units, event_type, event_type_length) != 0) {
        return nullptr;
    }
    return handle;
}

void wait_for_unpacked_signal(HANDLE parent_process, bool started_as_child) {
    wchar_t* const value = get_environment_variable(unpacked_variable);
    // Every child its parent starts has the signal; a process of the
    // application's that runs this executable again finds the directory
    // complete and has none.
    if (value == nullptr) {
        if (started_as_child) fatal_error(unconfirmed_parent_message);
        return;
    }
    unset_environment_variable(unpacked_variable);
    const HANDLE event = inherited_event(value);
    free(value);
    if (event == nullptr) fatal_error(unconfirmed_parent_message);

    const HANDLE handles[2] = {event, parent_process};
    const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    // Not left to the application's own children.
    CloseHandle(event);
    if (wait == WAIT_OBJECT_0) return;
    if (wait == WAIT_OBJECT_0 + 1) end_process(terminated_child_exit_code);
    fatal_error(unconfirmed_parent_message);
}
