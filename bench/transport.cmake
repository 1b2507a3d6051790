talvo_bench(hasher DEPS talvo_hasher)
talvo_bench(buffer DEPS talvo_buffer talvo_hasher)
