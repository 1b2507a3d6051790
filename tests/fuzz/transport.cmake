talvo_fuzz(decrypt_line DEPS talvo_buffer)
talvo_fuzz(event_payload DEPS talvo_hasher)
