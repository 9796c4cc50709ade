#pragma once
#include "streams/StreamReader.h"

#include <memory>

// Held while one preview client reads a channel's stream reader: a second owner of the
// reader (it stays usable after the engine let go of it; its stop has then closed the
// FIFO) and the client's subscriber FIFO, which every way out of the preview gives back.
class PreviewSubscription {
public:
    explicit PreviewSubscription(std::shared_ptr<StreamReader> streamReader)
        : reader(std::move(streamReader))
        , fifo(reader->addSubscriber())
    {
    }
    ~PreviewSubscription()
    {
        try {
            reader->removeSubscriber(fifo);
        } catch (...) {
        }
    }
    PreviewSubscription(const PreviewSubscription&) = delete;
    PreviewSubscription& operator=(const PreviewSubscription&) = delete;

    const std::shared_ptr<StreamReader> reader;
    const std::shared_ptr<StreamFifo> fifo;
};
