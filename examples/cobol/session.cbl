      *> ---------------------------------------------------------------
      *> A terminal session from COBOL: connect, download the article
      *> file, read the terminal's clock, disconnect. Every call leaves
      *> its two-digit return code in RC; "00" is success.
      *>
      *>   cobc -x -fstatic-call session.cbl -lkanvel
      *>
      *> The host file ARTIKEL.DAT is taken from the current directory.
      *> RETURN-CODE is 0 when every call answered "00", else 1.
      *> ---------------------------------------------------------------
       IDENTIFICATION DIVISION.
       PROGRAM-ID. KVSESS.

       DATA DIVISION.
       WORKING-STORAGE SECTION.
       01  TERMINAL-NAME           PIC X(10) VALUE "T1".
       01  TYP                     PIC X(2)  VALUE SPACES.
       01  RC                      PIC X(2)  VALUE SPACES.
      *> The host path is read up to a zero byte.
       01  DOWNLOAD-FILE.
           05  FILLER              PIC X(11) VALUE "ARTIKEL.DAT".
           05  FILLER              PIC X     VALUE X"00".
       01  TERMINAL-FILE           PIC X(8)  VALUE "ARTIKEL".
       01  REPLACE-FLAG            PIC X     VALUE "1".
       01  DATUM-ZEIT.
           05  DZ-JAHR             PIC X(2).
           05  DZ-MONAT            PIC X(2).
           05  DZ-TAG              PIC X(2).
           05  DZ-STUNDE           PIC X(2).
           05  DZ-MINUTE           PIC X(2).
           05  DZ-SEKUNDE          PIC X(2).
       01  UHR-FORMAT              PIC X     VALUE SPACE.
       01  FUNKUHR-STATUS          PIC X     VALUE SPACE.
       01  FEHLER                  PIC 9     VALUE 0.

       PROCEDURE DIVISION.
       HAUPT.
           CALL "APALC00B" USING TERMINAL-NAME TYP RC
           DISPLAY "APALC00B  " RC
           IF RC NOT = "00"
               MOVE 1 TO RETURN-CODE
               STOP RUN
           END-IF

           CALL "APDNLOAD" USING TERMINAL-NAME DOWNLOAD-FILE
                                 TERMINAL-FILE REPLACE-FLAG RC
           DISPLAY "APDNLOAD  " RC
           IF RC NOT = "00"
               MOVE 1 TO FEHLER
           END-IF

           CALL "APRTVCLK" USING TERMINAL-NAME DATUM-ZEIT
                                 UHR-FORMAT FUNKUHR-STATUS RC
           DISPLAY "APRTVCLK  " RC
           IF RC = "00"
               DISPLAY "UHRZEIT   " DZ-TAG "." DZ-MONAT "." DZ-JAHR " "
                       DZ-STUNDE ":" DZ-MINUTE ":" DZ-SEKUNDE
                       "  FUNKUHR " FUNKUHR-STATUS
           ELSE
               MOVE 1 TO FEHLER
           END-IF

           CALL "APDLC00B" USING TERMINAL-NAME TYP RC
           DISPLAY "APDLC00B  " RC
           IF RC NOT = "00"
               MOVE 1 TO FEHLER
           END-IF

           MOVE FEHLER TO RETURN-CODE
           STOP RUN.
