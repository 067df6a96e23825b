#include "Platform/Linux/PulseAudioConnection.h"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <stdexcept>

namespace murmurline {
namespace {

constexpr const char* applicationName = "Vocalith";

std::string property(pa_proplist* list, const char* key) {
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? value : "";
}

PulseAudioConnection::Source describe(const pa_source_info& info) {
    PulseAudioConnection::Source source;
    source.index = info.index;
    source.name = info.name ? info.name : "";
    source.description = info.description ? info.description : source.name;
    source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    source.sampleRate = info.sample_spec.rate;
    source.channels = info.sample_spec.channels;
    source.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
    source.api = property(info.proplist, PA_PROP_DEVICE_API);
    return source;
}

}  // namespace

bool PulseAudioConnection::await(pa_operation* operation) {
    if (operation == nullptr) return false;
    {
        const AnswerDeadline deadline(*this);
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && isReady() && !deadline.passed()) wait();
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            // The callbacks point into the caller's frame, which is about to go.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            if (deadline.passed()) abandonLocked();
            return false;
        }
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

PulseAudioConnection::AnswerDeadline::AnswerDeadline(PulseAudioConnection& connection) : connection_(connection) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection.mainloop_);
    timeval due{};
    pa_gettimeofday(&due);
    pa_timeval_add(&due, static_cast<pa_usec_t>(std::chrono::microseconds(connection.answerTimeout_).count()));
    event_ = api->time_new(
        api, &due,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* self = static_cast<AnswerDeadline*>(data);
            self->passed_ = true;
            self->connection_.signal();
        },
        this);
}

PulseAudioConnection::AnswerDeadline::~AnswerDeadline() {
    if (event_ == nullptr) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_.mainloop_);
    api->time_free(event_);
}

std::string PulseAudioConnection::noAnswerDescription() const {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(answerTimeout_).count());
    return std::string("the audio server did not answer within ") + seconds + " s";
}

void PulseAudioConnection::abandonLocked() {
    {
        std::lock_guard guard(errorMutex_);
        lastError_ = noAnswerDescription();
    }
    disconnectLocked();
}

PulseAudioConnection::PulseAudioConnection(std::chrono::milliseconds answerTimeout) : answerTimeout_(answerTimeout) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr || pa_threaded_mainloop_start(mainloop_) < 0)
        throw std::runtime_error("the audio event thread could not be started");
}

PulseAudioConnection::~PulseAudioConnection() {
    {
        Lock lock(*this);
        disconnectLocked();
    }
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

PulseAudioConnection::Lock::Lock(PulseAudioConnection& connection)
    : mainloop_(connection.mainloop_), locked_(!pa_threaded_mainloop_in_thread(mainloop_)) {
    if (locked_) pa_threaded_mainloop_lock(mainloop_);
}

PulseAudioConnection::Lock::~Lock() {
    if (locked_) pa_threaded_mainloop_unlock(mainloop_);
}

void PulseAudioConnection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }
void PulseAudioConnection::wait() { pa_threaded_mainloop_wait(mainloop_); }

bool PulseAudioConnection::isReady() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseAudioConnection::disconnectLocked() {
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

bool PulseAudioConnection::ensureConnected() {
    Lock lock(*this);
    if (isReady()) return true;
    disconnectLocked();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), applicationName);
    if (context_ == nullptr) {
        std::lock_guard guard(errorMutex_);
        lastError_ = "the audio server connection could not be created";
        return false;
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseAudioConnection*>(self)->signal(); },
        this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const AnswerDeadline deadline(*this);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (deadline.passed()) {
                abandonLocked();
                return false;
            }
            wait();
        }
    }
    {
        std::lock_guard guard(errorMutex_);
        lastError_ = pa_strerror(pa_context_errno(context_));
    }
    disconnectLocked();
    return false;
}

std::string PulseAudioConnection::lastError() const {
    std::lock_guard guard(errorMutex_);
    return lastError_;
}

std::optional<std::vector<PulseAudioConnection::Source>> PulseAudioConnection::sources() {
    if (!ensureConnected()) return std::nullopt;
    Lock lock(*this);
    struct Query {
        PulseAudioConnection* connection;
        std::vector<Source> sources;
    } query{this, {}};
    pa_operation* operation = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* query = static_cast<Query*>(data);
            if (eol == 0 && info != nullptr) query->sources.push_back(describe(*info));
            else query->connection->signal();
        },
        &query);
    if (!await(operation)) return std::nullopt;
    return std::move(query.sources);
}

std::optional<PulseAudioConnection::Source> PulseAudioConnection::source(const std::string& name) {
    if (!ensureConnected()) return std::nullopt;
    Lock lock(*this);
    struct Query {
        PulseAudioConnection* connection;
        std::optional<Source> source;
    } query{this, {}};
    pa_operation* operation = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* query = static_cast<Query*>(data);
            if (eol == 0 && info != nullptr) query->source = describe(*info);
            else query->connection->signal();
        },
        &query);
    if (!await(operation)) return std::nullopt;
    return query.source;
}

std::optional<std::string> PulseAudioConnection::defaultSourceName() {
    if (!ensureConnected()) return std::nullopt;
    Lock lock(*this);
    struct Query {
        PulseAudioConnection* connection;
        std::optional<std::string> name;
    } query{this, {}};
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* query = static_cast<Query*>(data);
            if (info != nullptr && info->default_source_name != nullptr &&
                *info->default_source_name != '\0')
                query->name = info->default_source_name;
            query->connection->signal();
        },
        &query);
    if (!await(operation)) return std::nullopt;
    return query.name;
}

}  // namespace murmurline
