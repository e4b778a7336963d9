// Every text the page shows, in both page languages. Both records have the
// same keys in the same order; a placeholder is a name in braces.

/* global __CALMHAND_SERVICE_HOST__ */
/** The maker's download page as the notice names it: host and path, no scheme. */
export const DOWNLOAD_PAGE = `${typeof __CALMHAND_SERVICE_HOST__ === 'string' ? __CALMHAND_SERVICE_HOST__ : 'calmhand.invalid'}/download`;

/** @type {Record<'en'|'sv', any>} */
export const TEXT_TABLE = {
  en: {
    app: {
      title: "CalmHand",
      tagline: "A steadier cursor.",
      devShell: "dev shell"
    },
    verdict: {
      helping: {
        label: "Helping",
        message: "Steadying your cursor"
      },
      ready: {
        label: "Ready",
        message: "Ready — watching your cursor for movement"
      },
      partial: {
        label: "Partial",
        message: "Steadying your cursor at reduced strength"
      },
      paused: {
        label: "Paused",
        message: "Paused — your mouse is passing through unchanged"
      },
      cant_confirm: {
        label: "Can’t confirm",
        message: "Can’t confirm the steadying is reaching your cursor — running as your normal mouse"
      }
    },
    readout: {
      ringLabel: "Steadied",
      ringCaption: "Move your mouse to see live steadying",
      proofCaption: "Steadying smoothly — intended movement stays intact",
      checkingLabel: "Starting up",
      checkingMessage: "Move your mouse slightly to begin steadying",
      precisionLabel: "Precision hold",
      precisionMessage: "Temporarily passing through — release Alt or switch off to resume",
      selfTestStalled: "We keep being unable to verify cursor control on this setup — your mouse works normally meanwhile",
      disarmed: "Degraded to a normal mouse for safety",
      disarmedRetry: "CalmHand retries automatically — or try again now",
      disarmedReasons: {
        "echo-gate": "This screen setup reports cursor positions we can't verify (common with remote desktop, magnifier, or a display change)",
        "send-input": "Windows is blocking cursor control right now (often an admin window in the foreground)",
        "filter-fault": "The steadying engine hit an internal error",
        "hook-silent": "Windows stopped delivering mouse events to CalmHand",
        "off-switch-lost": "The emergency off switch became unreachable"
      },
      tryAgain: "Try again"
    },
    onoff: {
      onLabel: "Steadying",
      offLabel: "Paused",
      onHint: "Tap to pause",
      offHint: "Tap to resume",
      ariaLabel: "Steadying"
    },
    controls: {
      strength: "Steadying strength",
      strengthHint: "Takes effect right away.",
      presets: {
        steady_gentle: "Gentle",
        steady_smoother: "Balanced",
        steady_strong: "Strong"
      },
      precision: "Precision hold",
      precisionHint: "Hold Alt any time for fine clicks, or toggle here.",
      autostart: "Start with Windows",
      autostartHint: "Ready automatically after you sign in.",
      feedback: "Send feedback",
      history: "Session history",
      quit: "Quit",
      back: "Back",
      language: "Language"
    },
    footer: {
      hotkeyActive: "{combo} quits",
      hotkeyPause: "{combo} pauses",
      hotkeyNone: "Quit from the tray or this window",
      capturingOn: "Saving session summaries",
      capturingOff: "Session history off"
    },
    update: {
      available: "CalmHand v{version} is ready",
      getUpdate: "Get update",
      openStore: "Update in Store",
      dismiss: "Dismiss update notice"
    },
    consent: {
      title: "Help improve CalmHand",
      intro: "Optional technical summaries help us improve steadying for you and your family.",
      body: [
        "If you agree, CalmHand privately saves timing ranges, status changes, active settings, and shakiness reduction — never cursor positions, clicks, keystrokes, or personal details."
      ],
      healthTitle: "Always sent (coordinate-free)",
      healthBody: "Every run sends a small technical health report (versions, timing ranges, safety counters, and error codes) with zero cursor or personal data.",
      capturedTitle: "See every field saved if you agree",
      reassure: "You can change this later in Session history. Declining never turns off steadying.",
      accept: "I agree — save session summaries",
      decline: "No thanks — don’t save them",
      localOnlyNote: "Local build — summaries stay on this computer only."
    },
    history: {
      title: "Session history",
      empty: "No sessions yet.",
      capturingOn: "Detailed session summaries are being saved.",
      capturingOff: "Detailed session history is off.",
      capturingLocalOnly: "Session summaries are saved on this device only.",
      uploaded: "Uploaded",
      localOnly: "Saved on this device",
      notUploaded: "Not uploaded",
      uploadFailed: "Couldn’t upload — kept on this device",
      samples: "measured input events",
      steadiness: "shakiness reduced",
      safety: "safety fall-backs",
      crashed: "app closed unexpectedly",
      whatTitle: "Every detailed summary saves:",
      traceTitle: "Optional 10-second cursor trace",
      traceBody: "Use this only when you want to show us exactly how CalmHand responds while you move the mouse.",
      tracePrivacy: "Recording starts only when you press the button. It privately uploads cursor positions and mouse-button state for up to 10 seconds—never keystrokes, apps, windows, or personal details. Delete removes the local copy and queues removal of any uploaded copy.",
      traceRecord: "Record 10-second trace",
      traceRecording: "Recording — {seconds}s left",
      traceStop: "Stop recording",
      traceSaved: "Saved locally",
      traceQueued: "Private upload queued",
      traceUploaded: "Uploaded privately",
      traceDelete: "Delete trace",
      traceError: "The trace could not be recorded. Nothing was uploaded.",
      traceUnavailable: "Trace recording is unavailable on this device.",
      changeConsent: "Change privacy setting"
    },
    feedback: {
      title: "Send feedback",
      subtitle: "A quick note to the family beta — it comes straight to us.",
      cursorQuestion: "How did the cursor feel?",
      effects: {
        better: "Better",
        worse: "Worse",
        no_change: "No change"
      },
      comparisonQuestion: "Compared with what?",
      comparisons: {
        raw_mouse: "CalmHand off",
        zeduziravud: "ZeduziRavud",
        not_sure: "Not sure"
      },
      freezeQuestion: "Did CalmHand freeze or crash?",
      yes: "Yes",
      no: "No",
      messageLabel: "Your message (optional)",
      messageHint: "Add details only if you want to.",
      messagePlaceholder: "What happened?",
      nameLabel: "Your name (optional)",
      namePlaceholder: "So we know who to thank",
      correlationHint: "A random run ID links this answer to CalmHand performance. It does not identify you or your computer.",
      attachLabel: "Attach technical details",
      attachHint: "App version and Windows version. Off unless you choose it.",
      submit: "Send feedback",
      sending: "Sending…",
      cancel: "Cancel",
      completeHint: "Choose the three quick answers to send.",
      quickPauseQuestion: "Paused — did anything feel off?",
      quickThanks: "Thank you — saved safely.",
      quickReasons: {
        too_laggy: "Too slow / laggy",
        still_shaky: "Still shaky",
        hard_to_click: "Hard to click",
        cursor_jumped: "Cursor jumped",
        just_break: "Just a break"
      }
    },
    toasts: {
      success: {
        title: "Thank you",
        message: "Saved safely. CalmHand will retry automatically if needed."
      },
      rate_limited: {
        title: "Just a moment",
        message: "A few notes went out in quick succession. Please try again in a minute."
      },
      invalid: {
        title: "Couldn’t send that",
        message: "Something in the form didn’t go through. Check the fields and try again."
      },
      network: {
        title: "No connection",
        message: "We couldn’t reach the beta just now. Your note is still here — try again in a moment."
      },
      server: {
        title: "Couldn’t send",
        message: "Something went wrong on our side — not yours. Your note is still here; try again in a little while."
      },
      autostart_failed: {
        title: "Couldn’t update startup setting",
        message: "Windows blocked saving Start with Windows. Your steadying still works normally."
      },
      update_open_failed: {
        title: "Couldn’t open update page",
        message: `Open Microsoft Store or ${DOWNLOAD_PAGE} to update when ready.`
      }
    },
    captured: {
      session_id: "Session id",
      app_version: "App version",
      os_build: "Operating system",
      config_snapshot: "Your settings at the time",
      input_interval_histogram: "Input-rate ranges",
      processing_time_histogram: "CalmHand processing-time ranges",
      inject_to_echo_histogram: "Windows response-time ranges",
      frames_over_5ms: "Frames slower than 5 ms",
      queue_health: "Queue high-water mark and dropped observations",
      verdict_transitions: "Status changes (Helping / Paused / …)",
      degrade_and_watchdog_events: "Safety fall-backs to a normal mouse",
      crash_flag: "Whether the app crashed",
      derived_steadiness_aggregates: "How much shakiness was reduced"
    }
  },
  sv: {
    app: {
      title: "CalmHand",
      tagline: "En stadigare markör.",
      devShell: "utvecklarläge"
    },
    verdict: {
      helping: {
        label: "Hjälper",
        message: "Stabiliserar din markör"
      },
      ready: {
        label: "Redo",
        message: "Redo — bevakar din markör efter rörelse"
      },
      partial: {
        label: "Delvis",
        message: "Stabiliserar din markör med reducerad styrka"
      },
      paused: {
        label: "Pausad",
        message: "Pausad — din mus släpps igenom oförändrad"
      },
      cant_confirm: {
        label: "Kan ej bekräfta",
        message: "Kan inte bekräfta att stabiliseringen når din markör — körs som din vanliga mus"
      }
    },
    readout: {
      ringLabel: "Stabiliserat",
      ringCaption: "Rör musen för att se stabiliseringen live",
      proofCaption: "Stabiliserar mjukt — dina rörelser bevaras",
      checkingLabel: "Startar",
      checkingMessage: "Rör musen lite lätt för att starta stabiliseringen",
      precisionLabel: "Precisionsläge",
      precisionMessage: "Tillfälligt genomsläpp — släpp Alt eller slå av för att återuppta",
      selfTestStalled: "Vi kan fortfarande inte verifiera markörstyrningen på den här uppsättningen — musen fungerar som vanligt under tiden",
      disarmed: "Nedgraderad till vanlig mus för säkerhets skull",
      disarmedRetry: "CalmHand försöker igen automatiskt — eller försök nu",
      disarmedReasons: {
        "echo-gate": "Den här skärmuppsättningen rapporterar markörpositioner vi inte kan verifiera (vanligt med fjärrskrivbord, förstoringsglas eller en skärmändring)",
        "send-input": "Windows blockerar markörstyrning just nu (ofta ett administratörsfönster i förgrunden)",
        "filter-fault": "Stabiliseringsmotorn fick ett internt fel",
        "hook-silent": "Windows slutade leverera mushändelser till CalmHand",
        "off-switch-lost": "Nödavstängningen blev onåbar"
      },
      tryAgain: "Försök igen"
    },
    onoff: {
      onLabel: "Stabiliserar",
      offLabel: "Pausad",
      onHint: "Tryck för att pausa",
      offHint: "Tryck för att återuppta",
      ariaLabel: "Stabilisering"
    },
    controls: {
      strength: "Stabiliseringsstyrka",
      strengthHint: "Ändras direkt.",
      presets: {
        steady_gentle: "Mjuk",
        steady_smoother: "Balanserad",
        steady_strong: "Stark"
      },
      precision: "Precisionsläge",
      precisionHint: "Håll ned Alt när som helst för fina klick, eller slå på här.",
      autostart: "Starta med Windows",
      autostartHint: "Redo automatiskt när du loggar in.",
      feedback: "Skicka feedback",
      history: "Sessionshistorik",
      quit: "Avsluta",
      back: "Tillbaka",
      language: "Språk"
    },
    footer: {
      hotkeyActive: "{combo} avslutar",
      hotkeyPause: "{combo} pausar",
      hotkeyNone: "Avsluta via fältet eller det här fönstret",
      capturingOn: "Sparar sessionssammanfattningar",
      capturingOff: "Sessionshistorik av"
    },
    update: {
      available: "CalmHand v{version} är redo",
      getUpdate: "Hämta uppdatering",
      openStore: "Uppdatera i Store",
      dismiss: "Stäng uppdateringsnotis"
    },
    consent: {
      title: "Hjälp oss förbättra CalmHand",
      intro: "Valfria tekniska sammanfattningar hjälper oss förbättra stabiliseringen för dig och din familj.",
      body: [
        "Om du godkänner sparar CalmHand privat tidsintervall, statusändringar, aktiva inställningar och hur mycket skakighet som minskades — aldrig markörpositioner, klick, tangenttryckningar eller personuppgifter."
      ],
      healthTitle: "Skickas alltid (utan markördata)",
      healthBody: "Varje körning skickar en liten teknisk hälsorapport (versioner, tidsintervall, säkerhetsräknare och felkoder) utan markör- eller personuppgifter.",
      capturedTitle: "Visa varje fält som sparas om du godkänner",
      reassure: "Du kan ändra dig senare i Sessionshistorik. Att avböja stänger aldrig av stabiliseringen.",
      accept: "Jag godkänner — spara sessionssammanfattningar",
      decline: "Nej tack — spara dem inte",
      localOnlyNote: "Lokal version — sammanfattningar stannar bara på den här datorn."
    },
    history: {
      title: "Sessionshistorik",
      empty: "Inga sessioner ännu.",
      capturingOn: "Detaljerade sessionssammanfattningar sparas.",
      capturingOff: "Detaljerad sessionshistorik är avstängd.",
      capturingLocalOnly: "Sessionssammanfattningar sparas endast på den här enheten.",
      uploaded: "Uppladdad",
      localOnly: "Sparad på den här enheten",
      notUploaded: "Inte uppladdad",
      uploadFailed: "Kunde inte laddas upp — sparad på den här enheten",
      samples: "mätta indatahändelser",
      steadiness: "skakighet minskad",
      safety: "säkerhetsåtergångar",
      crashed: "appen stängdes oväntat",
      whatTitle: "Varje detaljerad sammanfattning sparar:",
      traceTitle: "Valfritt markörspår på 10 sekunder",
      traceBody: "Använd detta endast när du vill visa oss exakt hur CalmHand reagerar medan du rör musen.",
      tracePrivacy: "Inspelningen börjar först när du trycker på knappen. Den laddar privat upp markörpositioner och musknappsläge i högst 10 sekunder—aldrig tangenttryckningar, appar, fönster eller personuppgifter. Radera tar bort den lokala kopian och köar borttagning av en uppladdad kopia.",
      traceRecord: "Spela in ett 10-sekundersspår",
      traceRecording: "Spelar in — {seconds}s kvar",
      traceStop: "Stoppa inspelningen",
      traceSaved: "Sparat lokalt",
      traceQueued: "Privat uppladdning köad",
      traceUploaded: "Privat uppladdat",
      traceDelete: "Radera spår",
      traceError: "Spåret kunde inte spelas in. Ingenting laddades upp.",
      traceUnavailable: "Spårinspelning är inte tillgänglig på den här enheten.",
      changeConsent: "Ändra sekretessval"
    },
    feedback: {
      title: "Skicka feedback",
      subtitle: "En kort rad till familjebetan — den går rakt till oss.",
      cursorQuestion: "Hur kändes markören?",
      effects: {
        better: "Bättre",
        worse: "Sämre",
        no_change: "Ingen skillnad"
      },
      comparisonQuestion: "Jämfört med vad?",
      comparisons: {
        raw_mouse: "CalmHand av",
        zeduziravud: "ZeduziRavud",
        not_sure: "Osäker"
      },
      freezeQuestion: "Frös eller kraschade CalmHand?",
      yes: "Ja",
      no: "Nej",
      messageLabel: "Ditt meddelande (valfritt)",
      messageHint: "Lägg till detaljer bara om du vill.",
      messagePlaceholder: "Vad hände?",
      nameLabel: "Ditt namn (valfritt)",
      namePlaceholder: "Så vi vet vem vi ska tacka",
      correlationHint: "Ett slumpmässigt körnings-id kopplar svaret till CalmHands prestanda. Det identifierar inte dig eller datorn.",
      attachLabel: "Bifoga tekniska detaljer",
      attachHint: "Appversion och Windows-version. Av tills du väljer det.",
      submit: "Skicka feedback",
      sending: "Skickar…",
      cancel: "Avbryt",
      completeHint: "Välj de tre snabba svaren för att skicka.",
      quickPauseQuestion: "Pausad — kändes något fel?",
      quickThanks: "Tack — sparat säkert.",
      quickReasons: {
        too_laggy: "För seg / långsam",
        still_shaky: "Fortfarande skakig",
        hard_to_click: "Svårt att klicka",
        cursor_jumped: "Markören hoppade",
        just_break: "Bara en paus"
      }
    },
    toasts: {
      success: {
        title: "Tack",
        message: "Sparat säkert. CalmHand försöker automatiskt igen vid behov."
      },
      rate_limited: {
        title: "Ett ögonblick",
        message: "Några rader skickades tätt inpå. Försök igen om en minut."
      },
      invalid: {
        title: "Kunde inte skicka",
        message: "Något i formuläret gick inte igenom. Kontrollera fälten och försök igen."
      },
      network: {
        title: "Ingen anslutning",
        message: "Vi nådde inte betan just nu. Din text finns kvar — försök igen om en stund."
      },
      server: {
        title: "Kunde inte skicka",
        message: "Något gick fel hos oss — inte hos dig. Din text finns kvar; försök igen om en liten stund."
      },
      autostart_failed: {
        title: "Kunde inte ändra autostart",
        message: "Windows blockerade sparandet av Starta med Windows. Stabiliseringen fungerar som vanligt ändå."
      },
      update_open_failed: {
        title: "Kunde inte öppna uppdateringssidan",
        message: `Öppna Microsoft Store eller ${DOWNLOAD_PAGE} för att uppdatera när du vill.`
      }
    },
    captured: {
      session_id: "Sessions-id",
      app_version: "Appversion",
      os_build: "Operativsystem",
      config_snapshot: "Dina inställningar vid tillfället",
      input_interval_histogram: "Intervall för indatafrekvens",
      processing_time_histogram: "Intervall för CalmHands bearbetningstid",
      inject_to_echo_histogram: "Intervall för Windows svarstid",
      frames_over_5ms: "Bildrutor långsammare än 5 ms",
      queue_health: "Köns högsta nivå och tappade observationer",
      verdict_transitions: "Statusändringar (Hjälper / Pausad / …)",
      degrade_and_watchdog_events: "Säkerhetsåtergång till vanlig mus",
      crash_flag: "Om appen kraschade",
      derived_steadiness_aggregates: "Hur mycket skakighet som minskades"
    }
  }
};
