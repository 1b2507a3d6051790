# Parameter checks with command rendering, and the canonical payload of signed actions.
talvo_fuzz(sanitize_render DEPS talvo_executor)
talvo_fuzz(canonical_payload DEPS talvo_actionsign)
